// Presses of the mouse made right after keys, in the real window (WebKitGTK),
// with real keys and clicks (x_input.py): the press must reach the page as the
// user made it (the caret where it was clicked, a word chosen by a double
// click, a drag that selects, a right click that opens no menu of the
// engine's), after the keys typed before it and before those typed after it.
// In Add account, Username holds "hello world" and keys are typed into
// Password (or Username, or Server address) at 10 ms a key; the press follows the last key at
// once, and more keys follow the press. Each case runs twice: with each key
// costing the page nothing more, and with each key costing it more than the
// typing interval (as on a loaded machine), so that the keys queue in the
// window and the press comes before the last of them has reached the page.
// Put before webkit_signin.js by webkit_smoke.sh, which calls `scenario` once
// the user is signed in; its result names each check and whether it held.
const keyCosts = [0, 30]
const scenario = async () => {
  const centre = await screenCentre()
  const checks = {}
  const work = keyWork()
  // The screen point in `field`'s text at the boundary before character `index`, `dx` pixels to its right.
  const inText = (field, index, dx = 1) => {
    const style = getComputedStyle(field)
    const pen = document.createElement('canvas').getContext('2d')
    pen.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
    const box = field.getBoundingClientRect()
    const x = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft) + pen.measureText(field.value.slice(0, index)).width - field.scrollLeft
    return centre.at(x + dx, box.top + box.height / 2)
  }
  // Until `read` gives `want`, or gives the same for a good while: what it gave last.
  const settled = async (read, want) => {
    let seen = read()
    let still = 0
    while (seen !== want && still < 120) {
      await new Promise((resolve) => setTimeout(resolve, 50))
      const now = read()
      still = now === seen ? still + 1 : 0
      seen = now
    }
    return seen
  }
  const popups = async () => (await input('/windows', { popups: true })).windows

  const cases = [
    {
      name: 'a click inside a field\'s text, nothing typed before it, puts the caret where clicked',
      focus: 'username',
      steps: (u, p) => [{ click: inText(u, 6) }, { text: 'X', interval_ms: 10 }],
      want: { username: 'hello Xworld', password: '' },
    },
    {
      name: 'a click inside a field\'s text right after typing in another puts the caret where clicked',
      focus: 'password',
      steps: (u, p) => [{ text: 'abc', interval_ms: 10 }, { click: inText(u, 6) }, { text: 'X', interval_ms: 10 }],
      want: { username: 'hello Xworld', password: 'abc' },
    },
    {
      name: 'a drag over a word right after typing in another field selects it',
      focus: 'password',
      steps: (u, p) => [{ text: 'abc', interval_ms: 10 }, { drag: [inText(u, 6, -1), inText(u, 11, 6)] }, { text: 'Z', interval_ms: 10 }],
      want: { username: 'hello Z', password: 'abc' },
    },
    {
      name: 'a double click on a word chooses it, the key after it replaces it, and a click on another field takes the next keys',
      focus: 'username',
      steps: (u, p) => [{ click: inText(u, 8), count: 2 }, { text: 'X', interval_ms: 10 }, { click: centre(p) }, { text: 'pw', interval_ms: 10 }],
      want: { username: 'hello X', password: 'pw' },
    },
    {
      name: 'a double click on a word right after typing in another field chooses it, and a click on that field then takes the next keys',
      focus: 'password',
      steps: (u, p) => [{ text: 'abc', interval_ms: 10 }, { click: inText(u, 8), count: 2 }, { text: 'X', interval_ms: 10 }, { click: centre(p) }, { text: 'pw', interval_ms: 10 }],
      want: { username: 'hello X', password: 'abcpw' },
    },
    {
      name: 'a triple click right after typing in another field chooses the whole line',
      focus: 'password',
      steps: (u, p) => [{ text: 'abc', interval_ms: 10 }, { click: inText(u, 8), count: 3 }, { text: 'Y', interval_ms: 10 }],
      want: { username: 'Y', password: 'abc' },
    },
    {
      name: 'a right click right after typing opens no menu of the engine\'s, and the keys after it land',
      focus: 'username',
      start: '',
      steps: (u, p) => [{ text: 'abc', interval_ms: 10 }, { click: centre(u), button: 3 }, { text: 'def', interval_ms: 10 }],
      want: { username: 'abcdef', password: '' },
      menu: true,
    },
    {
      name: 'a paste right after typing, then a click on another field at once: the paste stays where it was made',
      focus: 'username',
      start: '',
      clipboard: 'the door trigger',
      steps: (u, p) => [{ text: 'ab', interval_ms: 10 }, { keys: ['ctrl+v'] }, { click: centre(p) }, { text: 'pw', interval_ms: 10 }],
      want: { username: 'abthe door trigger', password: 'pw' },
    },
    {
      name: 'a paste into Server address right after typing, then a click on Username at once: the paste stays in Server address',
      focus: 'host',
      start: '',
      clipboard: 'build.example',
      steps: (u) => [{ text: 'ab', interval_ms: 10 }, { keys: ['ctrl+v'] }, { click: centre(u) }, { text: 'xy', interval_ms: 10 }],
      want: { username: 'xy', password: '', host: 'abbuild.example' },
    },
  ]

  const accounts = await until(() => document.querySelector('section[aria-label="Accounts"]'), 'the accounts')
  for (const keyCost of keyCosts) {
    for (const c of cases) {
      button('Add account', accounts).click()
      const username = await until(() => document.querySelector('#account-username'), 'the Username field')
      const password = document.querySelector('#account-password')
      const host = document.querySelector('#account-host')
      if (c.clipboard !== undefined) {
        // Copied with real keys: the window's own clipboard holds it.
        type(username, c.clipboard)
        username.focus()
        const copied = new Promise((resolve) => document.addEventListener('copy', () => setTimeout(resolve, 0), { once: true }))
        await input('/keys', { keys: ['ctrl+a', 'ctrl+c'], interval_ms: 20 })
        // The copy itself is done once its event's task is over.
        await copied
      }
      type(username, c.start ?? 'hello world')
      type(password, '')
      if (c.want.host !== undefined) {
        // The default server fills an untouched Server address when the settings answer: emptied once it has.
        await until(() => host.value !== '', 'the default Server address')
        type(host, '')
      }
      // A press on the dialog's heading first: the window counts presses at one point in quick
      // succession as one double click, and the case before may have ended with a press where this
      // one's first press goes.
      const heading = username.closest('[role="dialog"]').querySelector('h2')
      const headingPressed = new Promise((resolve) => heading.addEventListener('click', resolve, { once: true }))
      await input('/steps', { steps: [{ click: centre(heading) }] })
      await headingPressed
      const first = { username, password, host }[c.focus]
      first.focus()
      first.setSelectionRange(first.value.length, first.value.length)
      await painted()
      work.cost = keyCost
      await input('/steps', { steps: c.steps(username, password, host) })
      // What the fields hold: Username|Password, and |Server address where the case looks at it.
      const held = () => `${username.value}|${password.value}${c.want.host === undefined ? '' : `|${host.value}`}`
      const want = `${c.want.username}|${c.want.password}${c.want.host === undefined ? '' : `|${c.want.host}`}`
      const seen = await settled(held, want)
      work.cost = 0
      const menus = c.menu ? await popups() : []
      if (menus.length > 0) await input('/keys', { keys: ['Escape'] })
      const right = seen === want && menus.length === 0
      const load = keyCost === 0 ? 'each key costing the page nothing more' : `each key costing the page ${String(keyCost)} ms`
      checks[`${c.name}, ${load}${right ? '' : ` (the fields hold ${JSON.stringify(seen)}${menus.length > 0 ? `, a menu of the engine's open: ${menus.join(', ')}` : ''})`}`] = right
      const dialog = await until(() => document.querySelector('[role="dialog"]'), 'the dialog')
      button('Cancel', dialog).click()
      await until(() => document.querySelector('#account-username') === null, 'the dialog closed')
    }
  }
  return checks
}
