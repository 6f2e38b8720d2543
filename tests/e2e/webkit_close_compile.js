// A check-in held by its compile, in the real window (WebKitGTK) with real
// clicks and keys (x_input.py): the user closes its tab, and the compile
// ends while the window's own yes/no question is on the screen. Nothing is
// sent then; the yes and "Keep files" leave nothing checked in, and the tab
// opened again says so, with its message kept. Then that message checked in
// again, and the same close answered yes but cancelled in "Close workspace":
// the check-in goes on and commits it.
// The stand-in engine (webkit_close_compile.setup.sh) ends a compile when the
// test double stops serving /downloads/client/compile-hold. Put before
// webkit_signin.js by webkit_smoke.sh, which calls `scenario` once the user
// is signed in; its result names each check and whether it held.
const HOLD = '/downloads/client/compile-hold'
const ENGINE = '{8C2B0D4E-1F3A-4B5C-9D6E-7F8091A2B3C4}'
const CODE = 'Source/Game/Game.cpp'

const scenario = async () => {
  const checks = {}
  let step = 'the set-up'
  try {
    await steps(checks, (name) => { step = name })
  } catch (failure) {
    checks[`${step}: ${String(failure)}`] = false
    await shot('failed').catch(() => undefined)
  }
  // A compile left held would outlast the scenario.
  await control({ op: 'set_vendor_file', path: HOLD }).catch(() => undefined)
  return checks
}

const steps = async (checks, at) => {
  const repo = await control({ op: 'add_repository', name: 'Game' })
  const uproject = { FileVersion: 3, EngineAssociation: ENGINE, Modules: [{ Name: 'Game', Type: 'Runtime' }] }
  await control({ op: 'put_file', repository_id: repo.id, path: 'Game.uproject', content: JSON.stringify(uproject, null, 2) })
  await control({ op: 'put_file', repository_id: repo.id, path: CODE, content: 'int health = 100;\n' })
  const folder = `${config.home}/projects/Game`
  await call('clone_repository', { repoId: String(repo.id), repoName: 'Game', localPath: folder })
  await visitAndBack()
  const tab = () => Array.from(document.querySelectorAll('[data-testid="repository-tab"]')).find((t) => t.textContent.includes('Game'))
  await until(() => tab()?.getAttribute('aria-selected') === 'true', 'the Game tab shown')
  const workspace = async () => (await call('get_open_tabs', {})).tabs.find((t) => t.name === 'Game').workspace_id
  const row = (path) => document.querySelector(`[data-testid="file-row"][data-path="${path}"]`)
  // The code file's row, through the search (its folder is closed), in the screen shown now.
  const find = async () => {
    type(await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box'), 'Game.cpp')
    return until(() => row(CODE), 'the row of the code file')
  }
  const select = async () => {
    const found = await find()
    if (found.getAttribute('aria-selected') !== 'true') found.click()
    return until(() => document.querySelector('[role="toolbar"][aria-label="Selection"]'), 'the selection bar')
  }
  await find()
  // The project's tools, once its engine is found: a code check-in compiles first.
  await until(() => button('Compile'), 'the Compile button', 60000)
  await call('checkout_files', { workspaceId: await workspace(), paths: [CODE] })
  ;(await until(() => { const b = button('Status'); return b && !b.disabled && b }, 'the Status button', 60000)).click()
  await until(() => row(CODE)?.textContent.includes('checked out'), `${CODE} checked out`, 60000)
  const centre = await screenCentre()
  const alone = (await input('/windows', {})).windows.length
  const questionShown = async () => (await input('/windows', {})).windows.length > alone
  const history = async () => call('get_repository_history', { workspaceId: await workspace(), limit: 100, offset: 0 })
  const log = () => document.querySelector('[role="log"][aria-label="Build log"]')?.textContent ?? ''
  const closeDialog = () => document.querySelector('[role="dialog"][aria-label="Close workspace"]')
  const checkinDialog = () => document.querySelector('[role="dialog"][aria-label="Checkin Files"]')
  const uploading = () => document.querySelector('[role="dialog"][aria-label="Upload"]') !== null
  const click = (element) => input('/type', { click: centre(element), text: '' })

  // The code file checked in with `message`, typed with real keys unless the
  // dialog holds it already: its compile starts, held by the double.
  const checkInHeld = async (message) => {
    await control({ op: 'set_vendor_file', path: HOLD, content: 'held' })
    const bar = await select()
    ;(await until(() => button('Checkin', bar), 'the Checkin button')).click()
    const dialog = await until(checkinDialog, 'the Checkin dialog')
    const box = dialog.querySelector('textarea[aria-label="Commit message"]')
    if (box.value !== message) await input('/type', { click: centre(box), text: message, interval_ms: 30 })
    await until(() => checkinDialog()?.querySelector('textarea').value === message, 'the message typed')
    await click(button('Checkin', checkinDialog()))
    await until(() => log().includes('--- Compiling before checkin... ---'), 'the compile before the check-in', 30000)
    await until(() => checkinDialog() === null, 'the Checkin dialog closed')
  }
  // The tab's close pressed with a real click; the compile ends while the window's question is up.
  const closeWhileCompileEnds = async (picture) => {
    const ended = (log().match(/Compilation OK, proceeding with checkin/g) ?? []).length
    await click(document.querySelector('button[aria-label="Close Game"]'))
    await untilAnswered(questionShown, 'the close question on the screen', 20000)
    await control({ op: 'set_vendor_file', path: HOLD })
    await until(() => (log().match(/Compilation OK, proceeding with checkin/g) ?? []).length > ended, 'the compile ended under the question', 60000)
    await painted()
    await shot(picture)
    return questionShown()
  }

  at('the close agreed while the compile ends')
  const before = (await history()).length
  const message = 'Health tuned, tab closed'
  await checkInHeld(message)
  const up = await closeWhileCompileEnds('compile-ended-under-close-question')
  checks['the close question was on the screen when the compile ended'] = up
  checks['nothing uploads while the question is read'] = !uploading()
  // Yes is the question's default answer: a real Return.
  await input('/keys', { keys: ['Return'] })
  const close = await until(closeDialog, 'the Close workspace dialog', 20000)
  await painted()
  await shot('close-workspace-after-compile-ended')
  checks['nothing uploads while "Close workspace" is answered'] = !uploading()
  await click(button('Keep files', close))
  await until(() => tab() === undefined, 'the Game tab closed', 30000)
  checks['nothing uploaded once the tab was closed'] = !uploading()

  at('the tab opened again')
  await call('open_repository', { localPath: folder })
  await visitAndBack()
  await until(() => tab()?.getAttribute('aria-selected') === 'true', 'the Game tab shown again')
  const told = 'Nothing was checked in from Game: its tab was closed while the check-in waited for its compile. Check in again.'
  const said = await until(() => document.body.innerText.includes(told), 'the tab saying nothing was checked in', 20000).catch(() => false)
  await painted()
  await shot('reopened-nothing-checked-in')
  checks[`the tab opened again says: ${told}`] = said
  const committed = (await history()).filter((h) => h.message === message).length
  checks[`nothing was checked in (${String(committed)} commit(s) of the message, ${String((await history()).length - before)} new)`] = committed === 0 && (await history()).length === before
  const bar = await select()
  ;(await until(() => button('Checkin', bar), 'the Checkin button')).click()
  const kept = (await until(checkinDialog, 'the Checkin dialog')).querySelector('textarea').value
  checks[`its message is there to check in again (${JSON.stringify(kept)})`] = kept === message
  button('Cancel', checkinDialog()).click()
  await until(() => checkinDialog() === null, 'the Checkin dialog closed')

  at('the close cancelled while the check-in waits')
  await checkInHeld(message)
  await closeWhileCompileEnds('compile-ended-under-close-question-2')
  await input('/keys', { keys: ['Return'] })
  const cancelled = await until(closeDialog, 'the Close workspace dialog', 20000)
  checks['nothing uploads while "Close workspace" is answered, again'] = !uploading()
  await click(button('Cancel', cancelled))
  await until(() => closeDialog() === null, 'the Close workspace dialog closed')
  const result = await until(() => /1 file checked in\.|Check-in failed|Nothing was checked in/.exec(document.body.innerText)?.[0], 'the check-in\'s end', 60000)
  await painted()
  await shot('close-cancelled-checked-in')
  checks[`the close cancelled, the check-in went on (${result})`] = result === '1 file checked in.'
  const sent = (await history()).filter((h) => h.message === message).length
  checks[`the message went out once (${String(sent)})`] = sent === 1
}
