// Server addresses in the real window (WebKitGTK) with real keys and clicks
// (x_input.py). The Settings screen's default port and Add account's port
// are emptied with Ctrl+A and BackSpace and take the digits typed next;
// Add account's host keeps "srv:9443" typed key by key until it is left,
// and an address pasted whole with Ctrl+V fills host and port at once; a
// Save that names another default server while signed in is refused and the
// session keeps its server; Add account's question about an unknown server,
// put up by the sign-in's answer (pressed with the mouse, then with Return),
// holds the keys, and Escape closes it with the form's typed values kept.
// Put before webkit_signin.js by webkit_smoke.sh, which calls `scenario`
// once the user is signed in; its result names each check and whether it held.
// Until the window has handed the page the key released last: what the keys did is then on the screen.
function released(key) {
  return new Promise((resolve) => {
    const seen = (e) => {
      if (e.key !== key) return
      document.removeEventListener('keyup', seen, true)
      resolve()
    }
    document.addEventListener('keyup', seen, true)
  })
}
async function keys(names) {
  const DOM_KEYS = { BackSpace: 'Backspace', Return: 'Enter', colon: ':' }
  const name = names.at(-1).split('+').at(-1)
  const last = released(DOM_KEYS[name] ?? name)
  await input('/keys', { keys: names, interval_ms: 30 })
  await last
  await painted()
}
async function typeText(text) {
  const last = released(text.at(-1))
  await input('/type', { text, interval_ms: 30 })
  await last
  await painted()
}
const click = async (centre, element) => {
  await input('/type', { click: centre(element), text: '', interval_ms: 0 })
  await painted()
}

const scenario = async () => {
  const checks = {}
  const centre = await screenCentre()
  const stored = (await call('get_settings', {})).default_server_url
  const ownPort = new URL(stored).port

  // Settings: the default port, emptied and typed.
  Array.from(document.querySelectorAll('nav a')).find((a) => a.textContent.trim() === 'Settings').click()
  const port = await until(() => document.querySelector('input[aria-label="Default port"]'), 'the settings screen')
  await click(centre, port)
  await keys(['ctrl+a', 'BackSpace'])
  checks['Settings: Ctrl+A and BackSpace leave the port empty'] = port.value === ''
  await typeText('44209')
  checks[`Settings: typing 44209 gives 44209 (${port.value})`] = port.value === '44209'
  await click(centre, button('Save'))
  const refusal = await until(() => document.querySelector('main [role="alert"], main [role="status"]'), 'the result of Save')
  await painted()
  await shot('settings-another-server-refused')
  checks[`Settings: Save with another server says what happens (${refusal.textContent})`] =
    refusal.getAttribute('role') === 'alert' && refusal.textContent.includes('add or switch accounts from Accounts. Nothing was saved.')
  // Read where it stands, not cut to one line beside Save.
  checks[`Settings: the refusal is shown whole (${refusal.scrollWidth} of ${refusal.clientWidth} wide)`] =
    refusal.scrollWidth <= refusal.clientWidth
  checks['Settings: the stored default server is the account\'s still'] = (await call('get_settings', {})).default_server_url === stored
  let listed = 'listed'
  try {
    await call('list_repositories', {})
  } catch (failure) {
    listed = String(failure)
  }
  checks[`Settings: the session still lists its repositories (${listed})`] = listed === 'listed'

  // Add account: the port, then an unknown host whose question holds the keys.
  await click(centre, button('Add account'))
  const form = await until(() => document.querySelector('[role="dialog"][aria-label="Add account"]'), 'the Add account form')
  const field = (label) => form.querySelector(`input[aria-label="${label}"]`) ?? form.querySelector(`#account-${label.toLowerCase()}`)
  await until(() => field('Host')?.value !== '', 'the default server in the form')
  await click(centre, field('Port'))
  await keys(['ctrl+a', 'BackSpace'])
  checks['Add account: Ctrl+A and BackSpace leave the port empty'] = field('Port').value === ''
  await typeText('44209')
  checks[`Add account: typing 44209 gives 44209 (${field('Port').value})`] = field('Port').value === '44209'
  // A text with a ":" typed key by key (typeText knows no ":"; the X key is shift+colon).
  const typeWithColons = async (text) => {
    const parts = text.split(':')
    for (const [k, part] of parts.entries()) {
      if (k > 0) await keys(['shift+colon'])
      if (part !== '') await typeText(part)
    }
  }
  const shown = () => `${field('Host').value} : ${field('Port').value}`
  // The host typed key by key stays as typed: the digits after its ":" are no port under the keys.
  await click(centre, field('Host'))
  await keys(['ctrl+a', 'BackSpace'])
  await typeWithColons('srv:9443')
  checks[`Add account: "srv:9443" typed key by key stays as typed (${shown()})`] = shown() === 'srv:9443 : 44209'
  await shot('add-account-typed-address')
  await click(centre, field('Username'))
  checks[`Add account: leaving the host takes it apart (${shown()})`] = shown() === 'srv : 9443'
  await shot('add-account-typed-address-left')
  // An address as copied from a browser, pasted whole, fills both fields at once.
  await typeWithColons('https://paste.test:7443/')
  await keys(['ctrl+a', 'ctrl+c', 'BackSpace'])
  await click(centre, field('Host'))
  await keys(['ctrl+a', 'ctrl+v'])
  checks[`Add account: "https://paste.test:7443/" pasted fills host and port (${shown()})`] = shown() === 'paste.test : 7443'
  checks[`Add account: the field copied from is left empty (${field('Username').value})`] = field('Username').value === ''
  await shot('add-account-pasted-address')
  await click(centre, field('Port'))
  await keys(['ctrl+a'])
  await typeText(ownPort)
  // Another name of this machine: no pin is kept for it, so the server's identity is asked.
  await click(centre, field('Host'))
  await keys(['ctrl+a'])
  await typeText('localhost')
  await click(centre, field('Username'))
  await typeText(config.user)
  await click(centre, field('Password'))
  await typeText(config.password)
  const typed = () => ['Host', 'Port', 'Username', 'Password'].map((label) => field(label).value).join(' ')
  const given = `localhost ${ownPort} ${config.user} ${config.password}`

  const question = () => document.querySelector('[role="dialog"][aria-label="Verify server identity"]')
  for (const [way, press] of [
    ['pressed with the mouse', () => click(centre, button('Sign in', form))],
    ['sent with Return', async () => { await click(centre, field('Password')); await keys(['Return']) }],
  ]) {
    await press()
    const asked = await until(question, 'the question about the unknown server')
    await painted()
    if (way === 'pressed with the mouse') await shot('add-account-trust-question')
    checks[`Add account, ${way}: the question holds the focus (${document.activeElement?.tagName} ${document.activeElement?.getAttribute('aria-label') ?? ''})`] =
      asked.contains(document.activeElement)
    await keys(['Escape'])
    checks[`Add account, ${way}: Escape closes the question`] = question() === null
    checks[`Add account, ${way}: the form keeps what was typed`] = document.contains(form) && typed() === given
    checks[`Add account, ${way}: the focus is back in the form`] = form.contains(document.activeElement)
  }
  await shot('add-account-after-escape')
  await click(centre, button('Cancel', form))
  await until(() => !document.contains(form), 'the form closed')
  return checks
}
