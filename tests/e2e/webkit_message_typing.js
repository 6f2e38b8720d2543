// The check-in message boxes in the real window (WebKitGTK), the pending
// changes' card and the file list's check-in dialog, typed into with real
// keys (x_input.py): the window hands key events to the page one at a time,
// so keys that each cost more than the typing interval queue, and a click
// right after the last one would overtake them. Each check-in, typed at its
// own pace and pressed at once, must carry the whole message; before them, a
// scrollbar that comes to the changelists' pane moves no button. Put before
// webkit_signin.js by webkit_smoke.sh, which calls `scenario` once the user is
// signed in; its result names each check and whether it held.
const scenario = async () => {
  await openDemoGame()
  await until(() => document.querySelector('[data-testid="file-row"]'), 'the file list')
  // One checked-out file for each check-in.
  const files = ['Content/Maps/Main.umap', 'Config/DefaultEngine.ini', 'DemoGame.uproject']
  await call('checkout_files', { paths: files })
  const status = await until(() => button('Status'), 'the Status button')
  await until(() => !status.disabled, 'the first load')
  status.click()
  const view = (name) => Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent.trim().startsWith(name))
  await until(() => view('Pending')?.textContent.trim() === 'Pending 3', 'three pending files')
  view('Pending').click()
  const card = () => document.querySelector('article[aria-label="Changelist Default"]')
  await until(card, 'the Default changelist')

  const centre = await screenCentre()

  const checks = {}
  // Changelists enough to overflow the pane: the scrollbar that comes takes a
  // place kept for it, so that Checkin Selected holds still under the pointer.
  const place = () => {
    const b = button('Checkin Selected', card()).getBoundingClientRect()
    return `${String(b.left)},${String(b.top)},${String(b.width)}`
  }
  const pane = card().parentElement
  const still = place()
  for (let k = 1; k <= 8; k++) {
    button('New Changelist').click()
    const name = await until(() => document.querySelector('input[aria-label="Changelist name"]'), 'the new changelist form')
    type(name, `Later ${String(k)}`)
    const create = await until(() => { const b = button('Create'); return b && !b.disabled && b }, 'the Create button')
    create.click()
    await until(() => document.querySelector(`article[aria-label="Changelist Later ${String(k)}"]`), `the changelist Later ${String(k)}`)
    await until(() => !document.querySelector('input[aria-label="Changelist name"]'), 'the form closed')
  }
  await until(() => document.querySelector('article[aria-label="Changelist Later 8"]') && pane.scrollHeight > pane.clientHeight, 'the changelists past the pane')
  const moved = place()
  checks[`a scrollbar coming to the changelists moves no Checkin Selected${moved === still ? '' : ` (${still} -> ${moved})`}`] = moved === still

  const text = 'Fast typist message number two here'
  const paces = [15, 30, 60]
  // Types `text` at `pace` into `box` and presses `press` at once; `done` tells once the screen has taken the check-in in.
  const typedAndPressed = async (where, file, pace, box, press, done) => {
    const before = new Set((await call('get_repository_history', { limit: 50, offset: 0 })).map((h) => h.commit_hash))
    await input('/type', { click: centre(box), text, interval_ms: pace, then_ms: 0, then_click: centre(press) })
    const commit = await commitOfPress(before, file)
    await until(done, `the check-in of ${file}`, 20000).catch(() => undefined)
    const held = commit?.message === text
    const name = `${where}: typed at ${String(pace)} ms a key and pressed at once, the check-in carries the whole message`
    checks[held ? name : `${name} (it carried ${JSON.stringify(commit?.message ?? null)}; the box holds ${JSON.stringify(box.value)})`] = held
  }
  for (const [k, pace] of paces.entries()) {
    const item = await until(() => card()?.querySelector(`li[title="${files[k]}"]`), files[k])
    item.click()
    const box = card().querySelector('textarea[aria-label="Commit message"]')
    const press = await until(() => button('Checkin Selected', card()), 'the Checkin Selected button')
    // The file leaves the card once checked in; a press that checked nothing in leaves it there.
    await typedAndPressed('pending card', files[k], pace, box, press, () => !card()?.querySelector(`li[title="${files[k]}"]`))
    await until(() => button('Checkin Selected', card()), 'the card after the check-in')
  }

  // The same files checked out again and checked in from the file list's dialog.
  await call('checkout_files', { paths: files })
  view('Files').click()
  ;(await until(() => { const b = button('Status'); return b && !b.disabled && b }, 'the Status button')).click()
  await until(() => view('Pending')?.textContent.trim() === 'Pending 3', 'three files checked out again')
  const search = await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box')
  for (const [k, pace] of paces.entries()) {
    type(search, files[k])
    const row = await until(() => document.querySelector(`[data-testid="file-row"][data-path="${files[k]}"]`), `the row of ${files[k]}`)
    row.click()
    const bar = await until(() => document.querySelector('[role="toolbar"][aria-label="Selection"]'), 'the selection bar')
    ;(await until(() => button('Checkin', bar), 'the Checkin button')).click()
    const dialog = await until(() => document.querySelector('[role="dialog"][aria-label="Checkin Files"]'), 'the check-in dialog')
    const box = dialog.querySelector('textarea[aria-label="Commit message"]')
    const press = button('Checkin', dialog)
    const checkedOut = () => document.querySelector(`[data-testid="file-row"][data-path="${files[k]}"]`)?.textContent.includes('checked out')
    await typedAndPressed('check-in dialog', files[k], pace, box, press, () => !document.querySelector('[role="dialog"][aria-label="Checkin Files"]') && !checkedOut())
    // A dialog left open (its press lost) is closed for the next round.
    const left = document.querySelector('[role="dialog"][aria-label="Checkin Files"]')
    if (left !== null) button('Cancel', left)?.click()
  }
  return checks
}
