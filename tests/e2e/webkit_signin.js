// The WebKitGTK smoke scenario, run inside the real window by the program's
// test hook as the body of an async function. `config` is defined before
// this text by webkit_smoke.sh: {user, password, home}, and, for a scenario of its
// own, `scenario`, which runs once the user is signed in and gives named
// checks (`report.scenario`). The result is the report.
const deadline = (ms) => Date.now() + ms
async function until(find, what, ms = 60000) {
  const end = deadline(ms)
  while (Date.now() < end) {
    const found = find()
    if (found) return found
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  throw new Error(`timed out waiting for ${what}`)
}
// React listens to input events; the value must be set through the native setter.
function type(element, value) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set
  setter.call(element, value)
  element.dispatchEvent(new Event('input', { bubbles: true }))
}
const button = (label, root = document) =>
  Array.from(root.querySelectorAll('button')).find((b) => b.textContent.trim() === label)

const report = { url: location.href }
try {
  const form = await until(() => document.querySelector('form[aria-label="Sign in"]'), 'the sign-in form')
  const host = form.querySelector('#login-host')
  await until(() => host.value !== '', 'the default server to be filled in')
  report.host = host.value
  report.port = form.querySelector('[aria-label="Port"]').value
  type(form.querySelector('#login-username'), config.user)
  type(form.querySelector('#login-password'), config.password)
  button('Sign in', form).click()

  const dialog = await until(() => document.querySelector('[role=dialog]'), 'the trust dialog')
  report.dialog = dialog.getAttribute('aria-label')
  report.fingerprint = dialog.querySelector('[data-testid=new-fingerprint]').textContent
  button('Trust this server', dialog).click()

  await until(
    () => location.pathname === '/workspace' && document.querySelector('main h1')?.textContent === 'Workspace',
    'the workspace screen',
  )
  report.path = location.pathname
  report.accounts = (await window.__QUARVELL__.invoke_command('list_accounts', '{}')).map(
    (a) => `${a.username}:${a.signed_in}:${a.active}`,
  )
  if (typeof scenario === 'function') report.scenario = await scenario()
  // Let the first frame of the new screen settle before the snapshot.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
} catch (failure) {
  report.error = String(failure)
  report.page = document.body.innerText.slice(0, 500)
}
const refusal = async (name) => {
  try {
    await window.__QUARVELL__.invoke_command(name, '{}')
    return 'resolved'
  } catch (failure) {
    return String(failure)
  }
}
try {
  const found = await window.__QUARVELL__.invoke_command('plugin:updater|check', JSON.stringify({ timeout: 20000 }))
  report.update = found === null ? 'no update' : JSON.stringify(found)
} catch (failure) {
  report.update = String(failure)
}
report.unknown = await refusal('no_such_command')
report.acl = await refusal('plugin:fs|read_file')
return JSON.stringify(report)
