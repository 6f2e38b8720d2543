// The file tree in the real window (WebKitGTK): a folder opened before a
// visit to the history and the pending changes is still open on return. Put
// before webkit_signin.js by webkit_smoke.sh, which calls `scenario` once the
// user is signed in; its result names each check and whether it held.
const scenario = async () => {
  await openDemoGame()
  const folder = (name) =>
    Array.from(document.querySelectorAll('[data-testid="file-row"]')).find((row) => row.textContent.startsWith(`${name}(`))
  const toggle = (name) => folder(name)?.querySelector('button[aria-label="Expand"], button[aria-label="Collapse"]')
  await until(() => toggle('Content'), 'the Content folder')
  toggle('Content').click()
  await until(() => folder('Maps'), 'the folders in Content')
  const view = (name) => Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent.trim().startsWith(name))
  const checks = {}
  for (const other of ['History', 'Pending']) {
    view(other).click()
    await until(() => folder('Content') === undefined, `the ${other} view`)
    view('Files').click()
    await until(() => folder('Content'), 'the files again')
    checks[`Content is still open after a visit to ${other}`] = toggle('Content').getAttribute('aria-label') === 'Collapse' && folder('Maps') !== undefined
  }
  return checks
}
