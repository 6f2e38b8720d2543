// Runs of a workspace tab in the real window (WebKitGTK), with real keys
// (x_input.py) and answers of the test double delayed by its faults:
// the question of a Files-view Sync that comes while the user types into
// "Search files" takes no key; a message typed into the Files view's Checkin
// dialog is there again after a view and a tab switch; a Sync left for
// another tab shows its result on return; a restore and a file Sync whose
// look at the workspace answers while the window's own question about the
// tab's close is up send nothing then: agreed and the files kept, the
// restore fetches nothing and its tab opened again says so; agreed and then
// cancelled, the sync goes on; a Sync whose look answers while another
// screen is shown asks nothing when the workspace is shown again, says why
// nothing was synced, and is named by no close of its tab. Put before webkit_signin.js by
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

  at('a restore looking while its tab\'s close is asked')
  // 5. The commands the page sends and their answers, and the questions it asks of the window, noted as they go.
  const bridge = window.__QUARVELL__
  const confirm = window.confirm
  const traffic = []
  const asked = []
  window.__QUARVELL__ = Object.freeze({
    invoke_command: (name, args) => {
      traffic.push(`${name} sent`)
      const reply = bridge.invoke_command(name, args)
      reply.then(() => traffic.push(`${name} answered`), () => traffic.push(`${name} failed`))
      return reply
    },
    listen_event: bridge.listen_event,
  })
  window.confirm = (message) => {
    asked.push(String(message))
    return confirm(message)
  }
  try {
    await closeWhileLooking(checks, at, { seen: traffic, asked, tab, shown, show, view, row, centre, gameTab })
  } finally {
    window.__QUARVELL__ = bridge
    window.confirm = confirm
    await control({ op: 'clear_faults' })
  }
}

// A restore, then a file Sync, of DemoGame whose look at the workspace (held
// by the double's delay on the user's locks) answers while the window's
// question about closing the tab is up, pressed with a real click and
// answered with a real Return. `seen`: the commands sent and answered since.
async function closeWhileLooking(checks, at, { seen, asked, tab, shown, show, view, row, centre, gameTab }) {
  const click = (element) => input('/type', { click: centre(element), text: '' })
  const alone = (await input('/windows', {})).windows.length
  const questionShown = async () => (await input('/windows', {})).windows.length > alone
  const closeDialog = () => document.querySelector('[role="dialog"][aria-label="Close workspace"]')
  const since = (mark, what) => seen.slice(mark).includes(what)
  const answered = (mark, name) => since(mark, `${name} answered`) || since(mark, `${name} failed`)
  // The look waits on the double for 5 s: at `path`.
  const lookHeld = (path) => control({ op: 'fault', method: 'GET', path_pattern: path, kind: 'delay', delay_ms: 5000 })
  // The close pressed while `look` is under way; the question up when it answers.
  const closeWhile = async (mark, look, picture) => {
    await until(() => since(mark, `${look} sent`), `the ${look} sent`)
    const questions = asked.length
    await click(document.querySelector('button[aria-label="Close DemoGame"]'))
    await untilAnswered(questionShown, 'the close question on the screen', 20000)
    await until(() => answered(mark, look), `the ${look} answered`, 30000)
    await painted()
    await shot(picture)
    return { up: await questionShown(), question: asked.slice(questions).join('\n') }
  }

  if (!shown('DemoGame')) await show('DemoGame')
  // Nothing of the workspace at risk (the check-out of the first step given
  // back): the restore asks no question of its own, and would fetch at once.
  await call('revert_files', { workspaceId: gameTab.workspace_id, paths: ['Config/DefaultEngine.ini'] })
  view('History').click()
  const get = await until(() => Array.from(document.querySelectorAll('button')).find((b) => /^Get/.test(b.textContent.trim()) && !b.disabled), 'a Get button of the history', 30000)
  // The whole project as of the commit: the look asks the double for its files.
  await lookHeld('/api/files/{repo}/snapshot')
  get.click()
  const item = await until(() => Array.from(document.querySelectorAll('[role="menuitem"]')).find((m) => /Full project at this commit/.test(m.textContent)), 'the "Full project at this commit" item')
  let mark = seen.length
  item.click()
  const restore = await closeWhile(mark, 'restore_paths_at_risk', 'restore-look-answered-under-close-question')
  checks['the close question was up when the restore\'s look answered'] = restore.up
  checks[`the question said the restore is called off (${JSON.stringify(restore.question)})`] = restore.question.includes('Closing the tab calls the restore off: nothing will be restored.')
  checks['nothing is fetched while the question is read'] = !since(mark, 'download_commit_files sent') && document.querySelector('[role="dialog"][aria-label="Restoring Files..."]') === null
  // Yes is the question's default answer: a real Return.
  await input('/keys', { keys: ['Return'] })
  const keep = await until(closeDialog, 'the Close workspace dialog', 20000)
  checks['nothing is fetched while "Close workspace" is answered'] = !since(mark, 'download_commit_files sent')
  await click(button('Keep files', keep))
  await until(() => tab('DemoGame') === undefined, 'DemoGame closed', 30000)
  await control({ op: 'clear_faults' })
  checks['nothing was fetched once the tab was closed'] = !since(mark, 'download_commit_files sent')

  at('DemoGame opened again')
  await call('open_repository', { localPath: gameTab.local_path ?? `${config.home}/projects/DemoGame` })
  await visitAndBack()
  await until(() => tab('DemoGame'), 'DemoGame again', 30000)
  if (!shown('DemoGame')) await show('DemoGame')
  const off = 'Nothing was restored in DemoGame: closing its tab called the restore off before it began.'
  const said = await until(() => document.body.innerText.includes(off), 'the tab saying nothing was restored', 20000).then(() => true, () => false)
  await painted()
  await shot('reopened-nothing-restored')
  checks[`the tab opened again says: ${off}`] = said
  checks['still nothing fetched'] = !since(mark, 'download_commit_files sent')

  at('a file Sync looking while its tab\'s close is asked, the close then cancelled')
  if (view('Files')?.getAttribute('aria-selected') !== 'true') view('Files').click()
  const file = 'DemoGame.uproject'
  type(await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box'), file)
  await until(() => row(file), `the row of ${file}`, 30000)
  // The look waits on the user's locks.
  await lookHeld('/api/locks/{repo}/status')
  row(file).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 300 }))
  const syncItem = await until(() => Array.from(document.querySelectorAll('[role="menuitem"]')).find((m) => m.textContent.trim() === 'Sync'), 'the Sync item')
  mark = seen.length
  syncItem.click()
  const sync = await closeWhile(mark, 'sync_paths_at_risk', 'sync-look-answered-under-close-question')
  checks['the close question was up when the Sync\'s look answered'] = sync.up
  checks[`the question named the Sync still looking (${JSON.stringify(sync.question)})`] = sync.question.includes('DemoGame is about to sync files from the server') && sync.question.includes('Closing the tab calls the sync off: nothing will be synced.')
  checks['nothing is synced while the question is read'] = !since(mark, 'sync_files sent')
  await input('/keys', { keys: ['Return'] })
  const cancel = await until(closeDialog, 'the Close workspace dialog', 20000)
  await painted()
  await shot('sync-held-while-close-is-answered')
  checks['nothing is synced while "Close workspace" is answered'] = !since(mark, 'sync_files sent')
  await click(button('Cancel', cancel))
  await until(() => closeDialog() === null, 'the Close workspace dialog closed')
  await control({ op: 'clear_faults' })
  await until(() => answered(mark, 'sync_files'), 'the Sync gone on', 60000)
  const result = await until(() => /(?:Force sync|Sync)(?: complete[^\n]*|: already up to date)|Local changes kept[^\n]*|Nothing was synced[^\n]*/.exec(document.body.innerText)?.[0], 'the Sync\'s result', 20000).catch(() => null)
  await painted()
  await shot('sync-given-back-after-cancel')
  checks[`the close cancelled, the Sync went on and ended (${String(result)})`] = result !== null && !result.startsWith('Nothing was synced') && tab('DemoGame') !== undefined

  at('a file Sync whose question comes while another screen is shown')
  // The file checked out: the look finds it at risk, and the Sync would ask;
  // the look answers while the user is on another screen.
  await call('checkout_files', { workspaceId: gameTab.workspace_id, paths: [file] })
  type(await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box'), file)
  await until(() => row(file), `the row of ${file}`, 30000)
  await lookHeld('/api/locks/{repo}/status')
  row(file).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 300 }))
  const again = await until(() => Array.from(document.querySelectorAll('[role="menuitem"]')).find((m) => m.textContent.trim() === 'Sync'), 'the Sync item')
  mark = seen.length
  again.click()
  await until(() => since(mark, 'sync_paths_at_risk sent'), 'the look sent')
  await click(Array.from(document.querySelectorAll('nav a')).find((a) => a.textContent.trim() === 'Production'))
  await until(() => document.querySelector('select[aria-label="Repository"]'), 'the production screen')
  await until(() => answered(mark, 'sync_paths_at_risk'), 'the look answered on the other screen', 30000)
  await control({ op: 'clear_faults' })
  await click(Array.from(document.querySelectorAll('nav a')).find((a) => a.textContent.trim() === 'Workspace'))
  await until(() => tab('DemoGame'), 'the workspace screen again', 30000)
  if (!shown('DemoGame')) await show('DemoGame')
  const unasked = 'Nothing was synced in DemoGame: the workspace screen was left before its question about files with local changes was answered. Sync again.'
  const toldUnasked = await until(() => document.body.innerText.includes(unasked), 'the tab saying why nothing was synced', 20000).then(() => true, () => false)
  await painted()
  await shot('sync-question-after-screen-left')
  checks[`back on the workspace, its tab says: ${unasked}`] = toldUnasked
  checks['no question of that Sync is left over the screen'] = document.querySelector('[role="dialog"][aria-label="Force Sync"]') === null
  checks['nothing was synced'] = !since(mark, 'sync_files sent')
  // Its close names no run: the Sync is over.
  const questions = asked.length
  await click(document.querySelector('button[aria-label="Close DemoGame"]'))
  const closing = await until(closeDialog, 'the Close workspace dialog', 20000)
  checks[`its tab's close asks of no run (${JSON.stringify(asked.slice(questions))})`] = asked.length === questions
  await click(button('Cancel', closing))
  await until(() => closeDialog() === null, 'the Close workspace dialog closed')
  await call('revert_files', { workspaceId: gameTab.workspace_id, paths: [file] })
}
