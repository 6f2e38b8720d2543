// A check-in message ended by a paste, and Checkin pressed at once, in the
// real window (WebKitGTK) with real keys and clicks (x_input.py): "Fix " typed
// at 10 ms a key, Ctrl+V ("the door trigger", copied with real keys), then a
// click on the pending card's Checkin Selected, or on the file list's check-in
// dialog's Checkin. The press reaches the page after the paste, so the commit
// carries "Fix the door trigger". Each is made with each key costing the page
// nothing more, and more than the typing interval (as on a loaded machine).
// Put before webkit_signin.js by webkit_smoke.sh, which calls `scenario` once
// the user is signed in; its result names each check and whether it held.
const scenario = async () => {
  await openDemoGame()
  await until(() => document.querySelector('[data-testid="file-row"]'), 'the file list')
  const centre = await screenCentre()
  const checks = {}
  const work = keyWork()
  const view = (name) => Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent.trim().startsWith(name))
  // Writes a message box as the page's own input would.
  const write = (box, text) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, text)
    box.dispatchEvent(new Event('input', { bubbles: true }))
  }
  const history = async () => call('get_repository_history', { limit: 50, offset: 0 })
  const pasted = 'the door trigger'
  const want = `Fix ${pasted}`
  // Copies `pasted` with real keys from `box`, empties it, then types into it, pastes and presses `press`.
  const typedPastedPressed = async (box, press) => {
    write(box, pasted)
    box.focus()
    const copied = new Promise((resolve) => document.addEventListener('copy', () => setTimeout(resolve, 0), { once: true }))
    await input('/keys', { keys: ['ctrl+a', 'ctrl+c'], interval_ms: 20 })
    // The copy itself is done once its event's task is over.
    await copied
    write(box, '')
    await painted()
    await input('/steps', { steps: [{ click: centre(box) }, { text: 'Fix ', interval_ms: 10 }, { keys: ['ctrl+v'] }, { click: centre(press) }] })
  }
  const file = 'DemoGame.uproject'
  const checkOut = async () => {
    await call('checkout_files', { paths: [file] })
    ;(await until(() => { const b = button('Status'); return b && !b.disabled && b }, 'the Status button')).click()
    await until(() => view('Pending')?.textContent.trim() === 'Pending 1', 'one pending file')
  }
  for (const where of ['pending card', 'check-in dialog']) {
    for (const keyCost of [0, 30]) {
      await checkOut()
      const before = new Set((await history()).map((h) => h.commit_hash))
      let box
      let done
      if (where === 'pending card') {
        view('Pending').click()
        const card = await until(() => document.querySelector('article[aria-label="Changelist Default"]'), 'the Default changelist')
        ;(await until(() => card.querySelector(`li[title="${file}"]`), 'the file in the card')).click()
        box = card.querySelector('textarea[aria-label="Commit message"]')
        work.cost = keyCost
        await typedPastedPressed(box, button('Checkin Selected', card))
        done = () => !document.querySelector(`article[aria-label="Changelist Default"] li[title="${file}"]`)
      } else {
        view('Files').click()
        const row = await until(() => document.querySelector(`[data-testid="file-row"][data-path="${file}"]`), 'the file row')
        if (row.getAttribute('aria-selected') !== 'true') row.click()
        const bar = await until(() => document.querySelector('[role="toolbar"][aria-label="Selection"]'), 'the selection bar')
        ;(await until(() => button('Checkin', bar), 'the Checkin button')).click()
        const dialog = await until(() => document.querySelector('[role="dialog"][aria-label="Checkin Files"]'), 'the check-in dialog')
        box = dialog.querySelector('textarea[aria-label="Commit message"]')
        work.cost = keyCost
        await typedPastedPressed(box, button('Checkin', dialog))
        done = () => !document.querySelector('[role="dialog"][aria-label="Checkin Files"]')
      }
      const commit = await commitOfPress(before, file)
      await until(done, `the check-in from the ${where}`, 20000).catch(() => undefined)
      work.cost = 0
      const held = commit?.message === want
      const load = keyCost === 0 ? 'each key costing the page nothing more' : `each key costing the page ${String(keyCost)} ms`
      checks[`${where}: "Fix " typed, Ctrl+V, Checkin pressed at once, ${load}: the commit carries the paste${held ? '' : ` (it carried ${JSON.stringify(commit?.message ?? null)}; the box holds ${JSON.stringify(box.value)})`}`] = held
      const left = document.querySelector('[role="dialog"][aria-label="Checkin Files"]')
      if (left !== null) button('Cancel', left)?.click()
      if (commit === undefined) write(box, '')
    }
  }
  return checks
}
