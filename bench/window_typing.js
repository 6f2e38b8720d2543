// The real window's answer to a fast typist (run by window_typing_bench.sh
// through the window's self-check, as the webkit scenarios are): 37 keys at
// 15 ms a key, sent through the X server's test extension, into the pending
// changes' message box, into the file list's search box and into the file
// list's check-in dialog (its Checkin pressed right after the last key), in
// turn, round after round. A key's lag runs from the moment it was sent to
// the end of the first frame that shows it in the box; keys that cost more
// than the typing interval queue, and their lag grows along the burst. Each
// check's name carries its figures: min / median / max over the rounds of
// each round's median and largest lag. Goals: no key lags over 100 ms, a key
// in a message box costs at most 1.5 times a key in the search box
// (medians), and every check-in from the dialog carries the whole message.
const ROUNDS = 5 // one in the smoke run (window_typing_bench.sh)
const TEXT = 'Fixed the door trigger in level three'
const GAP_MS = 15
const LAG_GOAL_MS = 100
const RATIO_GOAL = 1.5

const scenario = async () => {
  await openDemoGame()
  await until(() => document.querySelector('[data-testid="file-row"]'), 'the file list')
  const FILE = 'DemoGame.uproject'
  const view = (name) => Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent.trim().startsWith(name))
  // The file checked out (again), and the list loaded again to show it.
  const checkOut = async () => {
    await call('checkout_files', { paths: [FILE] })
    ;(await until(() => { const b = button('Status'); return b && !b.disabled && b }, 'the Status button')).click()
    await until(() => view('Pending')?.textContent.trim() === 'Pending 1', 'one pending file')
  }
  await checkOut()

  const centre = await screenCentre()
  // Empties a box as the page's own input would.
  const clear = (element) => {
    const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(element, '')
    element.dispatchEvent(new Event('input', { bubbles: true }))
  }
  // One burst into the box `find` gives, then a press of `press` if given: each key's lag, in order.
  const burst = async (find, press = null) => {
    clear(find())
    await new Promise((resolve) => setTimeout(resolve, 300))
    const shown = []
    const seen = () => {
      const length = find()?.value.length ?? 0
      requestAnimationFrame(() => {
        const channel = new MessageChannel()
        channel.port1.onmessage = () => shown.push({ length, at: Date.now() })
        channel.port2.postMessage(null)
      })
    }
    document.addEventListener('input', seen, true)
    try {
      const then = press === null ? {} : { then_click: centre(press) }
      const { sent } = await input('/type', { click: centre(find()), text: TEXT, interval_ms: GAP_MS, then_ms: 0, ...then })
      // The pressed dialog goes once its check-in starts: what it showed is in `shown`.
      await until(() => shown.some((s) => s.length === TEXT.length), 'the whole text in the box', 20000)
      return sent.map((time, k) => (shown.find((s) => s.length >= k + 1)?.at ?? Infinity) - time)
    } finally {
      document.removeEventListener('input', seen, true)
    }
  }
  // The dialog's check-in of the file, pressed at the end of a burst: its commit's message.
  const dialogBurst = async () => {
    const history = () => call('get_repository_history', { limit: 50, offset: 0 })
    const before = new Set((await history()).map((h) => h.commit_hash))
    const row = await until(() => document.querySelector(`[data-testid="file-row"][data-path="${FILE}"]`), 'the file row')
    if (row.getAttribute('aria-selected') !== 'true') row.click()
    const bar = await until(() => document.querySelector('[role="toolbar"][aria-label="Selection"]'), 'the selection bar')
    ;(await until(() => button('Checkin', bar), 'the Checkin button')).click()
    const dialog = await until(() => document.querySelector('[role="dialog"][aria-label="Checkin Files"]'), 'the check-in dialog')
    const lags = await burst(() => dialog.querySelector('textarea[aria-label="Commit message"]'), button('Checkin', dialog))
    await until(() => !document.querySelector('[role="dialog"][aria-label="Checkin Files"]'), 'the dialog closed', 20000)
    await until(() => !document.querySelector('[role="dialog"][aria-label="Upload"]'), 'the end of the check-in', 60000)
    const commit = (await history()).find((h) => !before.has(h.commit_hash))
    return { lags, message: commit?.message ?? null }
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
  const spread = (values) => {
    const sorted = [...values].sort((a, b) => a - b)
    return `${sorted[0].toFixed(0)} / ${median(sorted).toFixed(0)} / ${sorted[sorted.length - 1].toFixed(0)}`
  }

  const rounds = { message: [], dialog: [], search: [] }
  const messages = []
  for (let round = 0; round < ROUNDS; round++) {
    view('Pending').click()
    const card = await until(() => document.querySelector('article[aria-label="Changelist Default"]'), 'the Default changelist')
    rounds.message.push(await burst(() => card.querySelector('textarea[aria-label="Commit message"]')))
    view('Files').click()
    await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box')
    rounds.search.push(await burst(() => document.querySelector('input[aria-label="Search files"]')))
    clear(document.querySelector('input[aria-label="Search files"]'))
    const { lags, message } = await dialogBurst()
    rounds.dialog.push(lags)
    messages.push(message)
    // Checked out again for the next round's check-in; the list it loads again settles first.
    await checkOut()
    await new Promise((resolve) => setTimeout(resolve, 1000))
  }

  const checks = {}
  for (const [box, all] of Object.entries(rounds)) {
    const medians = all.map(median)
    const largest = all.map((lags) => Math.max(...lags))
    const name = `${box} box, ${String(TEXT.length)} keys at ${String(GAP_MS)} ms a key, ${String(ROUNDS)} rounds: a round's median lag ${spread(medians)} ms, its largest ${spread(largest)} ms (goal: none over ${String(LAG_GOAL_MS)} ms)`
    checks[name] = Math.max(...largest) <= LAG_GOAL_MS
  }
  const whole = messages.filter((m) => m === TEXT).length
  checks[`dialog box: the check-in pressed right after the last key carried the whole message in ${String(whole)} of ${String(ROUNDS)} rounds${whole === ROUNDS ? '' : ` (${JSON.stringify(messages)})`}`] = whole === ROUNDS
  for (const box of ['message', 'dialog']) {
    const ratio = median(rounds[box].map(median)) / median(rounds.search.map(median))
    checks[`a key in the ${box} box against one in the search box (medians): ${ratio.toFixed(2)} (goal: at most ${String(RATIO_GOAL)})`] = ratio <= RATIO_GOAL
  }
  return checks
}
