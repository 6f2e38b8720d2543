// The History dialog in the real window (WebKitGTK), walked with real keys
// (x_input.py): Tab and Shift+Tab, pressed again and again, never take the
// focus out of the dialog to the tab bar or the toolbar behind it, which stay
// inert while it is open, and the page is itself again once it closes. The
// window is kept with the dialog open. Put before webkit_signin.js by
// webkit_smoke.sh, which calls `scenario` once the user is signed in; its
// result names each check and whether it held.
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
  // The window's picture shows the dialog over the workspace.
  await openHistory()
  return checks
}
