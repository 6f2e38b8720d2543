// Keys and a click in the real window (WebKitGTK), with real keys and clicks
// (x_input.py): "visitor-longname" typed into Add account's Username at 10 ms a
// key, then Password clicked 0 to 100 ms after the last key, then "pw" typed
// and Username clicked again at once (a second press ahead of its keys).
// The window hands keys to the page one at a time and a click its own way;
// here each key costs the page more than the typist's interval (as on a loaded
// machine), so the keys queue in the window and the click comes before the
// last of them. Every key must land in the field that had the focus when it
// was typed: the whole name in Username, "pw" in Password, the focus back in
// Username. Put before
// webkit_signin.js by webkit_smoke.sh, which calls `scenario` once the user is
// signed in; its result names each check and whether it held. A run on a
// loaded machine sets `keyCost` to 0 (a copy of this file given as
// WEBKIT_SCENARIO_FILE) and the load does the rest.
const keyCost = 30
const scenario = async () => {
  const centre = await screenCentre()
  const checks = {}
  const work = keyWork()
  const name = 'visitor-longname'
  const rounds = [0, 0, 25, 50, 100, 0, 10, 75]
  for (const [k, after] of rounds.entries()) {
    const accounts = await until(() => document.querySelector('section[aria-label="Accounts"]'), 'the accounts')
    button('Add account', accounts).click()
    const user = await until(() => document.querySelector('#account-username'), 'the Username field')
    const pass = document.querySelector('#account-password')
    work.cost = keyCost
    await input('/type', { click: centre(user), text: name, interval_ms: 10, then_ms: after, then_click: centre(pass) })
    await input('/type', { text: 'pw', interval_ms: 10, then_ms: 0, then_click: centre(user) })
    // Every key has come once the two fields hold as many letters as were typed, or nothing changes for a while.
    let seen = ''
    let still = 0
    while ((user.value.length + pass.value.length < name.length + 2 || document.activeElement !== user) && still < 40) {
      await new Promise((resolve) => setTimeout(resolve, 50))
      const now = `${user.value}|${pass.value}|${document.activeElement === user}`
      still = now === seen ? still + 1 : 0
      seen = now
    }
    work.cost = 0
    const held = user.value === name && pass.value === 'pw' && document.activeElement === user
    checks[`round ${String(k + 1)}, Password clicked ${String(after)} ms after the last key: each key in its own field${held ? '' : ` (Username ${JSON.stringify(user.value)}, Password ${JSON.stringify(pass.value)})`}`] = held
    button('Cancel', document.querySelector('[role="dialog"]')).click()
    await until(() => document.querySelector('#account-username') === null, 'the dialog closed')
  }
  return checks
}
