// Closing tabs in the real window (WebKitGTK), with real keys and clicks
// (x_input.py):
// 1. a workspace name typed in Open Repository, the list read again with a
//    repository now before it: Escape keeps the dialog and the name, and
//    closes it once the name is emptied;
// 2. with no tab active (another account made active), a tab's close button
//    asks at the press, and no question comes up later unasked;
// 3. "Delete workspace" on a tab with a checked-out file edited on disk names
//    it, and its button says so;
// 4. a file saved while that question is open is not deleted unseen: Delete
//    is refused naming it, the question looks again and names it, and the
//    next Delete deletes the workspace.
// The file is edited on disk by the stand-in of webkit_tab_close.setup.sh
// once the double serves EDIT, and the new one saved once it serves SAVE. Put before webkit_signin.js by
// webkit_smoke.sh, which calls `scenario` once the user is signed in; its
// result names each check and whether it held.
const EDIT = '/downloads/client/edit-main'
const MAP = 'Content/Maps/Main.umap'
const SAVE = '/downloads/client/save-new'
const SAVED = 'Content/Saved.uasset'

// The checks made so far and, on a failure or a step that never ends (the
// window's own time limit would leave no report at all), the step it came at.
const scenario = async () => {
  const checks = {}
  let step = 'the set-up'
  const stuck = new Promise((resolve) => setTimeout(() => resolve(new Error('no end within 150 s')), 150000))
  const failure = await Promise.race([steps(checks, (name) => { step = name }).then(() => null, (error) => error), stuck])
  if (failure !== null) {
    checks[`${step}: ${String(failure)}`] = false
    await Promise.race([shot('failed').catch(() => undefined), new Promise((resolve) => setTimeout(resolve, 10000))])
  }
  return checks
}

const steps = async (checks, at) => {
  const repo = await control({ op: 'add_repository', name: 'Game' })
  await control({ op: 'put_file', repository_id: repo.id, path: 'Game.uproject', content: '{"FileVersion": 3, "EngineAssociation": "5.3"}' })
  await control({ op: 'put_file', repository_id: repo.id, path: MAP, content: 'map v1\n' })
  await control({ op: 'put_file', repository_id: repo.id, path: 'Notes.txt', content: 'notes v1\n' })
  const folder = `${config.home}/projects/Game`
  at('the set-up: the clones')
  const repos = await call('list_repositories', {})
  const demo = repos.find((r) => r.name === 'DemoGame')
  const tools = repos.find((r) => r.name === 'DemoTools')
  await call('clone_repository', { repoId: String(demo.id), repoName: demo.name, localPath: `${config.home}/projects/DemoGame` })
  await call('clone_repository', { repoId: String(tools.id), repoName: tools.name, localPath: `${config.home}/projects/DemoTools` })
  await call('clone_repository', { repoId: String(repo.id), repoName: 'Game', localPath: folder })
  at('the set-up: the tabs')
  await visitAndBack()
  // Known by its folder (its tooltip): "Game" is also in "DemoGame", and a count may follow the name.
  const tab = (name) => Array.from(document.querySelectorAll('[data-testid="repository-tab"]')).find((t) => t.getAttribute('title')?.endsWith(`/projects/${name}`))
  const shown = (name) => tab(name)?.getAttribute('aria-selected') === 'true'
  at('the set-up: the pointer')
  const centre = await screenCentre()
  const click = (element) => input('/type', { click: centre(element), text: '' })
  // A real click, once more if what it does has not come within 20 s (a
  // loaded machine may lose one), on what `find` gives then: for a press
  // whose second one changes nothing more.
  const clickUntil = async (find, done, what) => {
    for (let k = 0; k < 2 && !done(); k++) {
      const target = k === 0 ? await until(find, what) : find()
      if (!target) break
      await click(target)
      await until(done, what, 20000).catch(() => undefined)
    }
    return Boolean(done())
  }
  // Not pressed again: a tab shown makes the tabs narrower, and a second
  // press at the same point could land on its close button.
  const show = async (name) => {
    if (!shown(name)) await click(tab(name))
    await until(() => shown(name), `the tab ${name} shown`)
  }
  at('the set-up: the Game tab')
  await until(() => tab('Game') && tab('DemoTools') && tab('DemoGame'), 'the three tabs', 60000)
  await show('Game')
  const workspace = async () => (await call('get_open_tabs', {})).tabs.find((t) => t.name === 'Game').workspace_id
  const row = (path) => document.querySelector(`[data-testid="file-row"][data-path="${path}"]`)
  const dialog = (label) => document.querySelector(`[role="dialog"][aria-label="${label}"]`)

  at('Escape after the repository list is read again')
  // DemoTools leaves the list; back, it comes before Game once the list is read again.
  await call('admin_delete_repository', { repoId: Number(tools.id) })
  await clickUntil(() => document.querySelector('button[aria-label="Open repository"]'), () => dialog('Open Repository'), 'the Open Repository dialog')
  const open = await until(() => dialog('Open Repository'), 'the Open Repository dialog')
  const card = (name) => Array.from(open.querySelectorAll('li')).find((li) => li.getAttribute('aria-label') === name)
  await until(() => card('Game') && !card('DemoTools'), 'the list without DemoTools')
  const nameField = () => card('Game').querySelector('input[aria-label="Workspace name"]')
  await clickUntil(nameField, () => document.activeElement === nameField(), 'the name field focused')
  await input('/type', { text: 'Game copy', interval_ms: 30 })
  await until(() => nameField().value === 'Game copy', 'the name typed')
  await call('admin_restore_repository', { repoId: Number(tools.id) })
  await clickUntil(() => button('Refresh', open), () => card('DemoTools'), 'the list read again')
  await until(() => card('DemoTools') && !button('Refreshing...', open), 'the list read again, DemoTools in it')
  const order = Array.from(open.querySelectorAll('li')).map((li) => li.getAttribute('aria-label'))
  checks[`the list read again puts DemoTools before Game (${order.join(', ')})`] = order.indexOf('DemoTools') < order.indexOf('Game')
  // Escape in the dialog (its Refresh, disabled while it reads, may have let the focus go).
  await clickUntil(() => open.querySelector('h2'), () => open.contains(document.activeElement), 'the focus in the dialog')
  await input('/keys', { keys: ['Escape'] })
  await painted()
  await shot('escape-after-refresh')
  const kept = dialog('Open Repository') !== null
  checks['Escape after Refresh keeps Open Repository open'] = kept
  checks[`the typed name is kept (${kept ? JSON.stringify(nameField().value) : 'the dialog closed'})`] = kept && nameField().value === 'Game copy'
  if (kept) {
    // Emptied, the name is no longer lost by Escape.
    await clickUntil(nameField, () => document.activeElement === nameField(), 'the name field focused')
    await input('/keys', { keys: ['End', ...Array(12).fill('BackSpace')], interval_ms: 20 })
    await until(() => nameField().value === '', 'the name emptied')
    await input('/keys', { keys: ['Escape'] })
    checks['Escape closes it once the name is emptied'] = await until(() => dialog('Open Repository') === null, 'the dialog closed', 10000).then(() => true, () => false)
  }

  at('closing a tab while no tab is active')
  const accounts = await call('list_accounts', {})
  const mine = accounts.find((a) => a.active)
  await call('login', { serverUrl: mine.server_url, username: 'artist', password: 'artist-password' })
  const artist = (await call('list_accounts', {})).find((a) => a.username === 'artist')
  await call('activate_account', { key: artist.key })
  await call('restore_open_tabs', {})
  await visitAndBack()
  await until(() => document.body.innerText.includes('No repository selected') && tab('DemoGame'), 'the other account\'s tabs, none active', 30000)
  checks['no tab is active'] = !['Game', 'DemoGame', 'DemoTools'].some(shown)
  // Asked at the press: before the fix no press ever showed it, here or later.
  const asked = await clickUntil(() => document.querySelector('button[aria-label="Close DemoGame"]'), () => dialog('Close workspace'), 'the close question')
  await painted()
  await shot('close-with-no-tab-active')
  checks['the close question comes at the press'] = asked
  checks['Keep files closes the tab'] = asked && (await clickUntil(() => button('Keep files', dialog('Close workspace') ?? document), () => tab('DemoGame') === undefined, 'DemoGame closed'))
  await show('Game')
  await painted()
  checks['no close question comes up unasked once a tab is shown'] = dialog('Close workspace') === null

  at('"Delete workspace" on a tab with a checked-out edit')
  await until(() => row('Notes.txt'), 'the file list', 60000)
  const id = await workspace()
  await call('checkout_files', { workspaceId: id, paths: [MAP] })
  await control({ op: 'set_vendor_file', path: EDIT, content: 'edit' })
  await untilAnswered(async () => (await call('list_local_files', { workspaceId: id })).some((f) => f.path === MAP && f.modified), 'the map edited on disk', 30000)
  await control({ op: 'set_vendor_file', path: EDIT })
  // The tab's rows read again (the check-out was taken past the page): they say what is checked out.
  await clickUntil(() => { const b = button('Status'); return b && !b.disabled && b }, () => /\b1 locked\b/.test(document.body.innerText), 'the check-out listed')
  await until(() => /\b1 locked\b/.test(document.body.innerText), 'the check-out listed', 30000)
  await clickUntil(() => document.querySelector('button[aria-label="Close Game"]'), () => dialog('Close workspace'), 'the close question')
  const close = await until(() => dialog('Close workspace'), 'the close question', 5000)
  const deletion = () => Array.from(close.querySelectorAll('button')).find((b) => b.textContent.startsWith('Delete'))
  await until(() => !deletion().disabled, 'the folder looked at', 20000)
  await painted()
  await shot('delete-names-checked-out-edit')
  const listed = Array.from(close.querySelectorAll('li')).map((li) => li.textContent)
  checks[`the question names the checked-out edit (${JSON.stringify(listed)})`] = listed.includes(`${MAP} — checked out, edited`)
  checks[`its deletion says so (${JSON.stringify(deletion().textContent)})`] = deletion().textContent === 'Delete with 1 file not checked in'
  await clickUntil(() => button('Cancel', close), () => dialog('Close workspace') === null, 'the question closed')

  at('a file saved while the close question is open')
  await clickUntil(() => document.querySelector('button[aria-label="Close Game"]'), () => dialog('Close workspace'), 'the close question again')
  const again = await until(() => dialog('Close workspace'), 'the close question again', 5000)
  const deleteAgain = () => Array.from(again.querySelectorAll('button')).find((b) => b.textContent.startsWith('Delete'))
  await until(() => !deleteAgain().disabled, 'the folder looked at again', 20000)
  const before = Array.from(again.querySelectorAll('li')).map((li) => li.textContent)
  checks[`the question does not name a file not yet saved (${JSON.stringify(before)})`] = !before.some((t) => t.startsWith(SAVED))
  // The user's editor saves a new file while the question is on screen.
  await control({ op: 'set_vendor_file', path: SAVE, content: 'save' })
  await untilAnswered(async () => (await call('list_local_files', { workspaceId: id })).some((f) => f.path === SAVED), 'the new file saved on disk', 30000)
  await control({ op: 'set_vendor_file', path: SAVE })
  await clickUntil(deleteAgain, () => /not shown when you were asked/.test(again.textContent), 'the deletion refused')
  await until(() => !deleteAgain().disabled, 'the folder looked at once more', 20000)
  await painted()
  await shot('delete-refused-asks-again')
  const named = Array.from(again.querySelectorAll('li')).map((li) => li.textContent)
  checks[`the refusal names the saved file (${JSON.stringify(again.querySelector('[role="alert"]')?.textContent ?? '')})`] =
    (again.querySelector('[role="alert"]')?.textContent ?? '').includes(`${SAVED} (new)`)
  checks[`asked again, the question names it (${JSON.stringify(named)})`] = named.includes(`${SAVED} — new`)
  checks[`and its deletion counts it (${JSON.stringify(deleteAgain().textContent)})`] = deleteAgain().textContent === 'Delete with 2 files not checked in'
  checks['the saved file is still on disk'] = (await call('list_local_files', { workspaceId: id })).some((f) => f.path === SAVED)
  checks['the tab stays'] = tab('Game') !== undefined
  // Answered again, the deletion goes through.
  checks['the next Delete deletes the workspace'] = await clickUntil(deleteAgain, () => tab('Game') === undefined, 'the Game tab gone')
  await painted()
  await shot('deleted-after-asked-again')
}
