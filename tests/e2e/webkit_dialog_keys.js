// Dialogs in the real window (WebKitGTK) with real keys (x_input.py). The
// History dialog: Tab and Shift+Tab, pressed again and again, never take the
// focus out of the dialog to the tab bar or the toolbar behind it, which stay
// inert while it is open, and the page is itself again once it closes. The
// Files view's Checkin dialog: a message typed into it while a sync's
// download progress, held back by the test double, comes up over it by
// itself and goes keeps every letter. The window is kept with the History
// dialog open. Put before webkit_signin.js by webkit_smoke.sh, which calls
// `scenario` once the user is signed in; its result names each check and
// whether it held.
// The Checkin dialog of `file` typed into with real keys from before a sync's
// progress comes until after it has gone.
async function typedOverSync(checks, file, centre) {
  const row = (path) => document.querySelector(`[data-testid="file-row"][data-path="${path}"]`)
  const search = await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box')
  // The file's folder is closed: the search shows its row.
  type(search, file)
  await call('checkout_files', { paths: [file] })
  ;(await until(() => { const b = button('Status'); return b && !b.disabled && b }, 'the Status button', 120000)).click()
  await until(() => row(file)?.textContent.includes('checked out'), `${file} checked out`, 120000)
  // Newer files on the server for the sync to bring down, each held back a while.
  const game = (await call('list_repositories', {})).find((r) => r.name === 'DemoGame')
  for (const n of [1, 2, 3])
    await control({ op: 'put_file', repository_id: Number(game.id), path: `Content/Notes/Note${String(n)}.txt`, content: `note ${String(n)}\n` })
  const syncButton = () => Array.from(document.querySelectorAll('button')).find((b) => /^Sync\d*$/.test(b.textContent.trim()))
  await until(() => { const b = syncButton(); return b && !b.disabled && /\d/.test(b.textContent) }, 'the files to sync counted', 60000)
  // Its list and its downloads wait: the typing begins before the progress comes, and goes on after it went.
  await control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/sync', kind: 'delay', delay_ms: 2500 })
  await control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/content', kind: 'delay', delay_ms: 1500 })
  syncButton().click()

  const checkinDialog = () => document.querySelector('[role="dialog"][aria-label="Checkin Files"]')
  if (row(file).getAttribute('aria-selected') !== 'true') row(file).click()
  const bar = await until(() => document.querySelector('[role="toolbar"][aria-label="Selection"]'), 'the selection bar')
  ;(await until(() => button('Checkin', bar), 'the Checkin button')).click()
  const dialog = await until(checkinDialog, 'the Checkin dialog')
  const box = dialog.querySelector('textarea[aria-label="Commit message"]')
  await input('/type', { click: centre(box), text: '', interval_ms: 0 })
  await until(() => document.activeElement === box, 'the message box focused')

  const progress = () => document.querySelector('[role="dialog"][aria-label="Downloading Files..."]')
  let came = false
  let went = false
  const watch = new MutationObserver(() => {
    if (progress() !== null) came = true
    else if (came) went = true
  })
  watch.observe(document.body, { childList: true, subtree: true })
  const elsewhere = []
  const keyed = (e) => { if (e.target !== box) elsewhere.push(`${e.key} to ${e.target.tagName} ${e.target.getAttribute('aria-label') ?? ''}`) }
  document.addEventListener('keydown', keyed, true)
  const buttonsFocused = []
  const note = (e) => { if (e.target instanceof HTMLButtonElement) buttonsFocused.push(e.target.textContent.trim()) }
  document.addEventListener('focusin', note, true)
  let typed = ''
  const say = async (text) => {
    await input('/type', { text, interval_ms: 50 })
    typed += text
  }
  await say('Fix the crash ')
  const before = !came
  const words = 'in the Map of the North Gate while a Level loads '.split(' ').filter((w) => w)
  for (let k = 0; !came && k < 200; k++) await say(`${words[k % words.length]} `)
  let over = false
  let pictured = false
  for (let k = 0; !went && k < 200; k++) {
    await say(`${words[k % words.length]} `)
    if (progress() !== null) {
      over = true
      if (!pictured) {
        await painted()
        await shot('checkin-typed-over-sync-progress')
        pictured = true
      }
    }
  }
  await say('and after it went.')
  await until(() => box.value === typed, 'the keys typed', 10000).catch(() => undefined)
  await painted()
  await shot('checkin-typed-after-sync')
  watch.disconnect()
  document.removeEventListener('keydown', keyed, true)
  document.removeEventListener('focusin', note, true)
  await control({ op: 'clear_faults' })
  checks["the sync's progress came after the typing began"] = before
  checks[`the sync's progress came up over the Checkin dialog while its message was typed (${String(came)}), and went (${String(went)})`] =
    came && went && over
  checks[`every key went to the message (elsewhere: ${JSON.stringify(elsewhere.slice(0, 5))})`] = elsewhere.length === 0
  checks[`no key typed into the message reached a button (focused: ${JSON.stringify(buttonsFocused)})`] = buttonsFocused.length === 0
  checks['the keys stay in the message once the progress went'] = document.activeElement === box
  checks[`every letter typed is in the message (${JSON.stringify(box.value)})`] = box.value === typed
  button('Cancel', checkinDialog()).click()
  await until(() => checkinDialog() === null, 'the Checkin dialog closed')
  type(search, '')
}
const scenario = async () => {
  await openDemoGame()
  const file = () => document.querySelector('[data-testid="file-row"][data-path="DemoGame.uproject"]')
  // The server's list, which replaces the first quick listing, is in.
  await until(() => file() && document.querySelector('[data-testid="file-row"][data-path="DemoGame.uproject"] [title="Synced - tracked, read-only"]'), 'the file list')
  // The file selected, then the selection's History: again while the list is
  // still being drawn anew (a reload drops a selection made just before it).
  const openHistory = () =>
    until(() => {
      const open = document.querySelector('[role="dialog"][aria-label="History"]')
      if (open) return open
      const bar = document.querySelector('[role="toolbar"][aria-label="Selection"]')
      const history = bar && button('History', bar)
      if (history) history.click()
      else if (file()?.getAttribute('aria-selected') !== 'true') file()?.click()
      return null
    }, 'the History dialog')
  const dialog = await openHistory()
  await until(() => dialog.querySelector('[aria-expanded]') || dialog.textContent.includes('No history found.'), 'the history loaded')
  const centre = await screenCentre()
  // A click on the dialog's title gives the window the keyboard, as a user's would.
  await input('/type', { click: centre(dialog.querySelector('h2')), text: '', interval_ms: 0 })

  const behind = ['[role="tablist"][aria-label="Repositories"]', '[role="toolbar"]', 'nav']
    .map((selector) => document.querySelector(selector))
    .filter((element) => element !== null)
  const checks = {}
  for (const [name, key] of [['Tab', 'Tab'], ['Shift+Tab', 'shift+Tab']]) {
    const outside = []
    const note = (e) => {
      if (!dialog.contains(e.target)) outside.push(e.target.getAttribute('aria-label') || e.target.textContent.trim().slice(0, 30))
    }
    document.addEventListener('focusin', note, true)
    await input('/keys', { keys: Array(30).fill(key), interval_ms: 40 })
    // The keys are queued by the window: the last one has been handled once the focus has settled.
    await new Promise((resolve) => setTimeout(resolve, 300))
    document.removeEventListener('focusin', note, true)
    const held = outside.length === 0 && dialog.contains(document.activeElement)
    const label = `${name} pressed 30 times keeps the focus inside the History dialog`
    checks[held ? label : `${label} (it reached ${JSON.stringify(outside.slice(0, 3))})`] = held
  }
  checks[`the tab bar, the toolbar and the side bar behind the dialog are inert (${String(behind.length)} found)`] =
    behind.length === 3 && behind.every((element) => element.closest('[inert]') !== null)

  dialog.querySelector('button[aria-label="Close"]').click()
  await until(() => !document.querySelector('[role="dialog"][aria-label="History"]'), 'the dialog closed')
  checks['closed, nothing of the page is inert any more'] = document.querySelector('[inert]') === null

  try {
    await typedOverSync(checks, 'Config/DefaultEngine.ini', centre)
  } catch (failure) {
    checks[`the Checkin dialog typed into over a sync: ${String(failure)}`] = false
  }
  // The window's picture shows the dialog over the workspace.
  await openHistory()
  return checks
}
