// Runs of a workspace tab in the real window (WebKitGTK), with real keys
// (x_input.py) and answers of the test double delayed by its faults:
// the question of a Files-view Sync that comes while the user types into
// "Search files" takes no key; a message typed into the Files view's Checkin
// dialog is there again after a view and a tab switch; a Sync left for
// another tab shows its result on return. Put before webkit_signin.js by
// webkit_smoke.sh, which calls `scenario` once the user is signed in; its
// result names each check and whether it held.
// Checks out `file` of the tab shown, asks for its Sync from the file's menu
// with the look delayed by the double, and types into "Search files" with real
// keys before and after the question comes; Cancel answers it at the end.
async function questionWhileTyping(checks, where, file, { row, centre, shot: picture }) {
  const search = await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box')
  // The file's folder is closed: the search shows its row.
  type(search, file)
  await call('checkout_files', { paths: [file] })
  ;(await until(() => { const b = button('Status'); return b && !b.disabled && b }, 'the Status button', 120000)).click()
  await until(() => row(file)?.textContent.includes('checked out'), `${file} checked out`, 120000)
  const question = () => document.querySelector('[role="dialog"][aria-label="Force Sync"]')
  // The look at the workspace waits on the user's locks: long enough that the typing begins before it.
  await control({ op: 'fault', method: 'GET', path_pattern: '/api/locks/{repo}/status', kind: 'delay', delay_ms: 6000 })
  const buttonsFocused = []
  const note = (e) => { if (e.target instanceof HTMLButtonElement) buttonsFocused.push(e.target.textContent.trim()) }
  document.addEventListener('focusin', note, true)
  row(file).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 300 }))
  const item = await until(() => Array.from(document.querySelectorAll('[role="menuitem"]')).find((m) => m.textContent.trim() === 'Sync'), 'the Sync item')
  item.click()
  type(search, '')
  // The whole list drawn again before the first key (not a filtered "n / m files").
  await until(() => !/\d+ \/ [\d,]+ files/.test(document.body.innerText), 'the list unfiltered', 60000)
  await painted()
  // The click's focus taken before the first key: the window may hand a key to
  // the page before a click it got earlier while the page is busy.
  await input('/type', { click: centre(search), text: '', interval_ms: 0 })
  await until(() => document.activeElement === search, 'the search box focused')
  const elsewhere = []
  const keyed = (e) => { if (e.target !== search) elsewhere.push(`${e.key} to ${e.target.tagName} ${e.target.getAttribute('aria-label') ?? ''}`) }
  document.addEventListener('keydown', keyed, true)
  let typed = 'tree '
  await input('/type', { text: typed, interval_ms: 60 })
  const before = question() === null
  // More words until the question is up (the delay's end), then as many again over it.
  const words = 'a b c d e f g h i j k l m n o p q r s t u v w x y z '.split(' ').filter((w) => w)
  for (let k = 0; question() === null && k < 200; k++) {
    const word = `${words[k % words.length]} `
    await input('/type', { text: word, interval_ms: 60 })
    typed += word
  }
  const over = 'over the question '
  await input('/type', { text: over, interval_ms: 60 })
  typed += over
  await until(() => search.value === typed, 'the keys typed', 10000).catch(() => undefined)
  await painted()
  await shot(picture)
  document.removeEventListener('focusin', note, true)
  document.removeEventListener('keydown', keyed, true)
  await control({ op: 'clear_faults' })
  checks[`${where}: the question of a file's Sync came after the typing began`] = before
  checks[`${where}: no key typed into Search files reached a button (focused: ${JSON.stringify(buttonsFocused)})`] = buttonsFocused.length === 0
  checks[`${where}: every key went to Search files (elsewhere: ${JSON.stringify(elsewhere.slice(0, 5))})`] = elsewhere.length === 0
  checks[`${where}: the keys stay in Search files`] = document.activeElement === search
  checks[`${where}: every letter typed is in Search files (${JSON.stringify(search.value)})`] = search.value === typed
  checks[`${where}: the question is still open, no key answered it`] = question() !== null
  if (question()) button('Cancel', question()).click()
  await until(() => question() === null, 'the question closed')
  type(search, file)
  await until(() => row(file), `the row of ${file}`)
  checks[`${where}: Cancel left the checked-out file as it was`] = row(file)?.textContent.includes('checked out') === true
}
// The checks made so far and, on a failure, the step it came at.
const scenario = async () => {
  const checks = {}
  let step = 'the set-up'
  try {
    await steps(checks, (name) => { step = name })
  } catch (failure) {
    checks[`${step}: ${String(failure)}`] = false
  }
  return checks
}
const steps = async (checks, at) => {
  const repos = await call('list_repositories', {})
  const game = repos.find((r) => r.name === 'DemoGame')
  const tools = repos.find((r) => r.name === 'DemoTools')
  await call('clone_repository', { repoId: String(tools.id), repoName: tools.name, localPath: `${config.home}/projects/DemoTools` })
  await openDemoGame()
  const tab = (name) => Array.from(document.querySelectorAll('[data-testid="repository-tab"]')).find((t) => t.textContent.includes(name))
  const shown = (name) => tab(name)?.getAttribute('aria-selected') === 'true'
  const show = async (name) => {
    tab(name).click()
    await until(() => shown(name), `the tab ${name}`)
  }
  await until(() => tab('DemoTools') && tab('DemoGame'), 'both tabs')
  if (!shown('DemoGame')) await show('DemoGame')
  const view = (name) => Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent.trim().startsWith(name))
  const row = (path) => document.querySelector(`[data-testid="file-row"][data-path="${path}"]`)
  await until(() => row('DemoGame.uproject'), 'the file list')
  const workspaces = await call('get_open_tabs', {})
  const centre = await screenCentre()

  at('the Sync question')
  // 1. The question of a Sync of a checked-out file comes while "Search files" is typed into.
  const file = 'Config/DefaultEngine.ini'
  await questionWhileTyping(checks, 'DemoGame', file, { row, centre, shot: 'sync-question-while-typing' })
  const search = await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box')
  type(search, '')
  // The same in a workspace of many files, when the double was started with them (WEBKIT_SERVER_ARGS="--files 20000").
  const many = repos.find((r) => r.name === 'generated')
  if (many) {
    at('the Sync question in the generated workspace')
    await call('clone_repository', { repoId: String(many.id), repoName: many.name, localPath: `${config.home}/projects/generated` })
    await visitAndBack()
    await until(() => tab('generated'), 'the generated tab', 120000)
    if (!shown('generated')) await show('generated')
    const counted = await until(() => /\d[\d,]* files/.exec(document.body.innerText)?.[0], 'the file count', 120000)
    checks[`the generated workspace lists ${counted}`] = true
    const sub = {}
    await questionWhileTyping(sub, 'generated', 'Content/Folder0000/Asset000000.uasset', { row, centre, shot: 'sync-question-while-typing-many' })
    for (const [name, held] of Object.entries(sub)) checks[`${counted}: ${name}`] = held
    type(await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box'), '')
    await show('DemoGame')
  }

  at('the Checkin message')
  // 2. A message typed into the Files view's Checkin dialog, cancelled, kept through a view and a tab switch.
  const checkinDialog = () => document.querySelector('[role="dialog"][aria-label="Checkin Files"]')
  const openCheckin = async () => {
    type(await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box'), file)
    await until(() => row(file), `the row of ${file}`)
    if (row(file).getAttribute('aria-selected') !== 'true') row(file).click()
    const bar = await until(() => document.querySelector('[role="toolbar"][aria-label="Selection"]'), 'the selection bar')
    ;(await until(() => button('Checkin', bar), 'the Checkin button')).click()
    return until(checkinDialog, 'the Checkin dialog')
  }
  const message = 'Tuned the engine settings'
  let dialog = await openCheckin()
  await input('/type', { click: centre(dialog.querySelector('textarea[aria-label="Commit message"]')), text: message, interval_ms: 40 })
  await until(() => checkinDialog()?.querySelector('textarea').value === message, 'the message typed')
  button('Cancel', checkinDialog()).click()
  await until(() => checkinDialog() === null, 'the dialog closed')
  view('Pending').click()
  await until(() => document.querySelector('article[aria-label="Changelist Default"]'), 'the Pending view')
  view('Files').click()
  dialog = await openCheckin()
  const afterView = dialog.querySelector('textarea').value
  checks[`the message is kept through Pending and back (${JSON.stringify(afterView)})`] = afterView === message
  button('Cancel', dialog).click()
  await until(() => checkinDialog() === null, 'the dialog closed')
  await show('DemoTools')
  await until(() => row('README.md') || document.querySelector('[data-testid="file-row"]'), 'the DemoTools files')
  await show('DemoGame')
  if (view('Files')?.getAttribute('aria-selected') !== 'true') view('Files').click()
  dialog = await openCheckin()
  await painted()
  await shot('checkin-message-after-tab-switch')
  const afterTab = dialog.querySelector('textarea').value
  checks[`the message is kept through another tab and back (${JSON.stringify(afterTab)})`] = afterTab === message
  // Keys typed into the kept message, where the dialog put the focus, go on after its text.
  await input('/type', { text: ' again', interval_ms: 40 })
  const goneOn = await until(() => (checkinDialog()?.querySelector('textarea').value.length ?? 0) >= message.length + 6 && checkinDialog().querySelector('textarea').value, 'the keys typed on')
  checks[`keys typed into the kept message go on after it (${JSON.stringify(goneOn)})`] = goneOn === `${message} again`
  button('Cancel', dialog).click()
  await until(() => checkinDialog() === null, 'the dialog closed')

  at('the Sync left for another tab')
  // 4. A Sync left for another tab shows its result on return.
  const gameTab = workspaces.tabs.find((w) => w.name === 'DemoGame')
  const newer = 'Config/DefaultGame.ini'
  await control({ op: 'put_file', repository_id: Number(game.id), path: newer, content: '[/Script/EngineSettings.GeneralProjectSettings]\nProjectName=Newer\n' })
  const pending = async () => Number(await call('check_pending_sync', { workspaceId: gameTab.workspace_id }))
  const syncButton = () => Array.from(document.querySelectorAll('button')).find((b) => /^Sync\d*$/.test(b.textContent.trim()))
  let seen = null
  await untilAnswered(async () => { seen = [await pending(), syncButton()?.textContent, syncButton()?.disabled]; return seen[0] > 0 && seen[1] !== undefined && !seen[2] }, 'the newer file on the server', 20000)
    .catch((failure) => { throw new Error(`${String(failure)} (${JSON.stringify(seen)})`) })
  await control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/sync', kind: 'delay', delay_ms: 3000 })
  syncButton().click()
  await show('DemoTools')
  // Its end: nothing left to sync for DemoGame (each look waits on the delay too).
  await untilAnswered(async () => (await pending()) === 0, "DemoGame's sync", 60000)
  await control({ op: 'clear_faults' })
  const notices = () => document.body.innerText
  checks['no result of DemoGame\'s sync is told over DemoTools'] = !/Sync complete|Local changes kept/.test(notices())
  await show('DemoGame')
  const told = await until(() => /Sync complete|Local changes kept/.exec(notices())?.[0], 'the sync\'s result on its tab', 15000).catch(() => null)
  await painted()
  await shot('sync-result-on-return')
  checks[`back on DemoGame its sync's result shows (${String(told)})`] = told !== null
}
