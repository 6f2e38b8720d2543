// The file tree in the real window (WebKitGTK): a folder opened before a
// visit to the history and the pending changes is still open on return. Put
// before webkit_signin.js by webkit_smoke.sh, which calls `scenario` once the
// user is signed in; its result names each check and whether it held.
const scenario = async () => {
  const call = (name, args) => window.__QUARVELL__.invoke_command(name, JSON.stringify(args))
  const repo = (await call('list_repositories', {})).find((r) => r.name === 'DemoGame')
  await call('clone_repository', { repoId: String(repo.id), repoName: repo.name, localPath: `${config.home}/projects/DemoGame` })
  // The workspace screen takes the new tab when it is shown again.
  const go = (name) => Array.from(document.querySelectorAll('nav a')).find((a) => a.textContent.trim() === name).click()
  go('Production')
  await until(() => document.querySelector('select[aria-label="Repository"]'), 'the production screen')
  go('Workspace')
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
