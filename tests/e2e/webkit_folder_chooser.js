// The folder chooser in the real window (GTK's dialog over WebKitGTK), with
// real keys (x_input.py): the Settings' chooser of the Default Repository
// Path opens at the path the field shows, and paths typed into the chooser
// (completions below the home folder and elsewhere, each closed with Escape)
// leave it as it was; webkit_smoke.sh counts GTK's critical warnings of the
// run. Those "gtk_tree_model_get_iter_first" lines are GTK's own, whatever the
// dialog is given: when the folders the location entry lists share a prefix
// (the home folder is a tmp.* folder of /tmp, beside others), its completion
// popup takes the focus and the prefix is kept, so the next keys land after
// it and name a folder that does not exist; the entry then drops its list but
// keeps completing inline, and logs the line once per key. Typing under
// /usr/share meets no such prefix. Put before webkit_signin.js by webkit_smoke.sh,
// which calls `scenario` once the user is signed in; its result names each
// check and whether it held.
const scenario = async () => {
  await openDemoGame()
  await until(() => document.querySelector('[data-testid="file-row"]'), 'the file list')
  go('Settings')
  const field = await until(() => document.querySelector('#settings-repos'), 'the Default Repository Path')
  const start = `${config.home}/projects`
  type(field, start)
  const choose = document.querySelector('button[aria-label="Choose folder"]')
  const settle = () => new Promise((resolve) => setTimeout(resolve, 1500))
  // The windows shown on the screen: the program's own, and a chooser while one is open.
  const shown = async () => (await input('/windows', {})).windows.length
  const alone = await shown()
  const checks = {}

  // Return opens the folder the chooser shows when nothing in it is chosen.
  choose.click()
  await settle()
  const opened = (await shown()) > alone
  await shot('chooser-at-default-path')
  await input('/type', { text: '\n' })
  await settle()
  checks[`the chooser opened at the Default Repository Path (${field.value})`] = opened && (await shown()) === alone && field.value === start

  // Paths typed as a user does, each chooser closed with Escape.
  let closed = true
  for (const [k, text] of ['/usr/share/do', '/tmp/', `${config.home}/pro`].entries()) {
    type(field, start)
    choose.click()
    await settle()
    const up = (await shown()) > alone
    await input('/type', { text, interval_ms: 40 })
    await settle()
    await shot(`chooser-typed-${String(k)}`)
    await input('/type', { text: '\x1b\x1b', interval_ms: 300 })
    await settle()
    closed &&= up && (await shown()) === alone
  }
  checks['every chooser closed'] = closed && field.value === start
  return checks
}
