// The workspace screen's answers to input in a small world (1,000 files, 10
// pending, 50 tasks) and a large one (100,000 files, 1,000 pending, 5,000
// tasks), in the same run: the browser shell with chromium against the test
// double, each workspace cloned without downloading and its pending files
// written into the folder as new, untracked files; every folder of the file
// list is opened once, and the tab keeps them open. Each round, in both
// worlds in turn: History → Files, the first click on a file row once the
// list is shown, a click that ticks the first folder (1,000 or 10,000 files),
// keys in the check-in dialog with that folder ticked, keys in the file
// list's name filter, Files → Pending, keys in the pending name filter and
// in the Default changelist's message, a burst of keys typed into that
// message at a fast typist's pace, and Pending → History.
// A figure runs from the input event (its `timeStamp`) to the end of the
// first frame after it (a message posted from that frame's animation
// callback); beside it, the longest task of the page from the input until the
// screen has settled (History reloads the lists). Reported: min, median and
// max over the rounds (every key of every round for typing), the ratio of
// the medians, and the machine's load (`uptime`) before and after. In the
// burst, each key's lag runs from its event to the end of the first frame
// after it, keys coming while the page is still busy with the ones before.
//
//   node bench/workspace_input_bench.mjs [--rounds N]
//
// The smoke run (bench_run.mjs): one world of 20 files, 2 pending and 5
// tasks measured as both, one round, the goals not judged.
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN (default: the release
// build, build/release). Goal: large / small at most 1.5 for every row; at
// the large size every key within 16 ms and every click within 100 ms; at
// each size a key in the message costs at most 1.5 times a key in the file
// list's name filter (medians), and no key of the burst lags over 100 ms.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { figure, option, smoke } from './bench_run.mjs'
import { cloneGenerated, inTurn, openSignedIn, startWorld, uptime } from './page_world.mjs'

const ROUNDS = option('--rounds', 5, 1)
const [SMALL, LARGE] = smoke ? [[20, 2, 5], [20, 2, 5]] : [[1000, 10, 50], [100000, 1000, 5000]]
const WAIT = { timeout: 120000 }
const FILE_KEYS = 'asset0001'
const PENDING_KEYS = 'change00'
const MESSAGE_KEYS = 'fix level'
// 37 keys, one every 15 ms: a fast typist.
const BURST_KEYS = 'Fixed the door trigger in level three'
const BURST_GAP_MS = 15
const BURST_LAG_MS = 100

// Before any of the page's own scripts: a timed input arms one measure, from
// its event's time stamp to the message posted from the next frame's
// animation callback, which arrives once that frame is drawn. Long tasks are
// kept for the settled figure.
const INSTRUMENT = () => {
  window.__bench = { armed: null, done: null, longTasks: [] }
  const arm = (event) => {
    const bench = window.__bench
    if (bench.armed !== event.type) return
    bench.armed = null
    const start = event.timeStamp
    requestAnimationFrame(() => {
      const channel = new MessageChannel()
      channel.port1.onmessage = () => {
        bench.done = { start, frame: performance.now() - start }
      }
      channel.port2.postMessage(null)
    })
  }
  window.addEventListener('keydown', arm, true)
  // While a burst is typed (`burst` is a list), every key's lag to the end of the next frame.
  window.__bench.burst = null
  window.addEventListener(
    'keydown',
    (event) => {
      const burst = window.__bench.burst
      if (burst === null) return
      const start = event.timeStamp
      requestAnimationFrame(() => {
        const channel = new MessageChannel()
        channel.port1.onmessage = () => burst.push(performance.now() - start)
        channel.port2.postMessage(null)
      })
    },
    true,
  )
  window.addEventListener('click', arm, true)
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.longTasks.push({ start: entry.startTime, duration: entry.duration })
  }).observe({ type: 'longtask', buffered: true })
}

const folderRow = (page, name) => page.getByTestId('file-row').filter({ hasText: new RegExp(`^${name}\\(`) })
const FIRST_FOLDER = 'Folder0000'
const firstFileRow = (page) => page.locator(`[data-testid="file-row"][data-path^="Content/${FIRST_FOLDER}/"]`).first()
const statusButton = (page) => page.getByRole('button', { name: 'Status' })
const subTab = (page, name) => page.getByRole('tablist', { name: 'Views' }).getByRole('tab', { name: new RegExp(`^${name}`) })

// Two frames with nothing in between, then the page's idle time: what one
// input started has run to its end before the next one.
const settle = (page) =>
  page.evaluate(
    () =>
      new Promise((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => requestIdleCallback(() => done(), { timeout: 5000 }))),
      ),
  )

// Waits for `test` to hold on the page, asking with a plain query at each
// frame: the locators' queries by role and name are long tasks of their own
// in a page of a thousand rows, which would count as the page's.
const until = (page, test) => page.waitForFunction(test, null, WAIT)

// Runs `act` (one input of `type`), and resolves with the time to the first
// frame after it and the longest task from it until the screen settled
// (`ready`: what must hold once it has).
async function timed(page, type, act, ready = async () => undefined) {
  await settle(page)
  await page.evaluate((t) => {
    window.__bench.armed = t
    window.__bench.done = null
  }, type)
  await act()
  await page.waitForFunction(() => window.__bench.done !== null, null, WAIT)
  await ready()
  await settle(page)
  return page.evaluate(() => {
    const { start, frame } = window.__bench.done
    let longest = 0
    for (const task of window.__bench.longTasks) if (task.start + task.duration >= start) longest = Math.max(longest, task.duration)
    return { frame, longest }
  })
}

async function typeTimed(page, field, keys) {
  await field.click()
  const times = []
  for (const key of keys) times.push(await timed(page, 'keydown', () => page.keyboard.press(key === ' ' ? 'Space' : key)))
  const typed = await field.inputValue()
  if (typed !== keys) throw new Error(`the field holds "${typed}", not "${keys}"`)
  return times
}

// Types `keys` into `field` one every BURST_GAP_MS without waiting for the
// page in between, and resolves with each key's lag.
async function typeBurst(page, field, keys) {
  await field.click()
  await settle(page)
  await page.evaluate(() => (window.__bench.burst = []))
  await page.keyboard.type(keys, { delay: BURST_GAP_MS })
  await page.waitForFunction((n) => window.__bench.burst.length >= n, keys.length, WAIT)
  const lags = await page.evaluate(() => {
    const burst = window.__bench.burst
    window.__bench.burst = null
    return burst
  })
  const typed = await field.inputValue()
  if (typed !== keys) throw new Error(`the field holds "${typed}", not "${keys}"`)
  return lags
}

async function openWorld(files, pending, tasks) {
  const world = await startWorld({
    serverArgs: ['--files', String(files), '--folders', String(Math.max(1, files / 10000))],
    serverReadySeconds: 120,
  })
  try {
    const board = (await world.control({ op: 'add_repository', name: 'Board' })).id
    const column = (await world.control({ op: 'add_task_column', repository_id: board, name: 'To do' })).id
    await world.control({ op: 'add_tasks', repository_id: board, column_id: column, title: 'Task', count: tasks })
    const page = await openSignedIn(world)
    const folder = await cloneGenerated(world, page)
    // The pending files: new files in ten folders, not on the server.
    for (let i = 0; i < pending; i++) {
      const set = join(folder, 'Content', 'Pending', `Set${String(i % 10).padStart(2, '0')}`)
      mkdirSync(set, { recursive: true })
      writeFileSync(join(set, `Change${String(i).padStart(4, '0')}.txt`), `change ${String(i)}\n`)
    }
    await page.addInitScript(INSTRUMENT)
    await page.reload()
    const count = page.getByTestId('file-count')
    await count.filter({ hasText: `${(files + pending).toLocaleString('en-US')} files` }).waitFor(WAIT)
    await subTab(page, `Pending\\s*${pending.toLocaleString('en-US')}$`).waitFor(WAIT)
    await statusButton(page).and(page.locator(':enabled')).waitFor(WAIT)
    await openEveryFolder(page)
    // A file marked for delete makes the check-in offered for the folder it is in.
    await firstFileRow(page).click()
    await page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name: 'Delete' }).click()
    await firstFileRow(page).getByText('deleted').waitFor(WAIT)
    await showHistory(page)
    return { world, page, files, pending }
  } catch (failure) {
    await world.stop()
    throw failure
  }
}

// Opens every folder of the file list, the lowest one in view first: what
// it opens goes below it, and the rows above stay where they are.
async function openEveryFolder(page) {
  await page.evaluate(async () => {
    const scroller = document.querySelector('[data-testid="file-scroller"]')
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)))
    scroller.scrollTop = scroller.scrollHeight
    await frame()
    for (;;) {
      const closed = document.querySelectorAll('[data-testid="file-row"] button[aria-label="Expand"]')
      if (closed.length > 0) closed[closed.length - 1].click()
      else if (scroller.scrollTop > 0) scroller.scrollTop = Math.max(0, scroller.scrollTop - scroller.clientHeight)
      else break
      await frame()
    }
  })
}

// Pending or Files → History, until the lists it reloads have arrived: the toolbar's Status is enabled again.
const showHistory = (page) =>
  timed(
    page,
    'click',
    () => subTab(page, 'History').click(),
    () =>
      until(
        page,
        () => document.querySelector('section[aria-label="Pending changes"], section[aria-label="Files"]') === null && !document.querySelector('button[title^="Refresh server status"]').disabled,
      ),
  )

async function round({ page }) {
  const out = {}
  // The list as it is first shown: the panel is new, every folder open.
  out.toFiles = [await timed(page, 'click', () => subTab(page, 'Files').click(), () => firstFileRow(page).waitFor(WAIT))]
  const first = firstFileRow(page)
  out.firstClick = [await timed(page, 'click', () => first.click(), () => until(page, () => document.querySelector('[data-testid="file-row"][aria-selected="true"]') !== null))]

  const folder = folderRow(page, FIRST_FOLDER)
  out.tick = [await timed(page, 'click', () => folder.click(), () => folder.and(page.locator('[aria-selected="true"]')).waitFor(WAIT))]
  await page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name: 'Checkin' }).click()
  const dialog = page.getByRole('dialog', { name: 'Checkin Files' })
  const dialogMessage = dialog.getByLabel('Commit message')
  out.dialogKeys = await typeTimed(page, dialogMessage, MESSAGE_KEYS)
  await dialogMessage.fill('')
  await dialog.getByRole('button', { name: 'Cancel' }).click()
  await dialog.waitFor({ ...WAIT, state: 'detached' })

  out.fileKeys = await typeTimed(page, page.getByLabel('Search files'), FILE_KEYS)
  await page.getByRole('button', { name: 'Clear filters' }).click()

  const pendingPanel = page.getByRole('region', { name: 'Pending changes' })
  out.toPending = [
    await timed(page, 'click', () => subTab(page, 'Pending').click(), () => until(page, () => document.querySelector('section[aria-label="Pending changes"]') !== null)),
  ]

  const nameFilter = pendingPanel.getByLabel('Filter by name')
  out.pendingKeys = await typeTimed(page, nameFilter, PENDING_KEYS)
  await nameFilter.fill('')

  const message = pendingPanel.getByRole('article', { name: 'Changelist Default' }).getByLabel('Commit message')
  out.messageKeys = await typeTimed(page, message, MESSAGE_KEYS)
  await message.fill('')
  out.messageBurst = await typeBurst(page, message, BURST_KEYS)
  await message.fill('')

  out.toHistory = [await showHistory(page)]
  return out
}

// Each row, and how many inputs a round makes of it.
const ROWS = [
  ['toFiles', 'History → Files, every folder open', 1],
  ['firstClick', 'the first row click after the list is shown', 1],
  ['tick', 'a click that ticks a folder', 1],
  ['dialogKeys', 'a key in the check-in dialog, the folder ticked', MESSAGE_KEYS.length],
  ['fileKeys', 'a key in the file list\'s name filter', FILE_KEYS.length],
  ['toPending', 'Files → Pending', 1],
  ['pendingKeys', 'a key in the pending name filter', PENDING_KEYS.length],
  ['messageKeys', 'a key in the pending check-in message', MESSAGE_KEYS.length],
  ['toHistory', 'Pending → History', 1],
]

console.log(`load before: ${uptime()}`)
const runs = await inTurn(() => openWorld(...SMALL), () => openWorld(...LARGE), ROUNDS, round)
console.log(`${ROUNDS} rounds; min / median / max from the input to the first frame after it, then the longest task until settled`)
const failed = []
// Every input of every round, or the benchmark fails naming the row.
const of = (size, key, perRound, field = 'frame') =>
  figure(
    `${key}, ${size}${field === 'longest' ? ', longest task' : ''}`,
    runs[size].flatMap((r) => r[key]).map((t) => (field === null ? t : t[field])),
    perRound * ROUNDS,
  )
for (const [key, label, perRound] of ROWS) {
  const a = runs.small.flatMap((r) => r[key])
  const b = runs.large.flatMap((r) => r[key])
  const small = of('small', key, perRound)
  const large = of('large', key, perRound)
  const ratio = large.median / small.median
  const typing = key.endsWith('Keys')
  const limit = typing ? 16 : 100
  const within = b.filter((t) => t.frame <= limit).length
  // The same count at the small size: a frame comes at most once a display
  // refresh, which an input waits for however little it costs.
  const withinSmall = a.filter((t) => t.frame <= limit).length
  console.log(
    `${label}:\n  small ${small.text} (longest task ${of('small', key, perRound, 'longest').text})` +
      `\n  large ${large.text} (longest task ${of('large', key, perRound, 'longest').text})` +
      `\n  large / small ${ratio.toFixed(2)}; within ${String(limit)} ms: ${String(within)} of ${String(b.length)} at the large size` +
      ` (${String(withinSmall)} of ${String(a.length)} at the small size)`,
  )
  if (typing) {
    const first = (size) => figure(`${key}, ${size}, first key`, runs[size].map((r) => r[key][0]?.frame), ROUNDS).text
    console.log(`  first key: small ${first('small')}, large ${first('large')}`)
  }
  if (ratio > 1.5) failed.push(`${label}: ratio ${ratio.toFixed(2)}`)
  if (within < b.length) failed.push(`${label}: ${String(b.length - within)} of ${String(b.length)} over ${String(limit)} ms at the large size`)
}
for (const size of ['small', 'large']) {
  const ratio = of(size, 'messageKeys', MESSAGE_KEYS.length).median / of(size, 'fileKeys', FILE_KEYS.length).median
  const lags = of(size, 'messageBurst', BURST_KEYS.length, null)
  const over = lags.values.filter((lag) => lag > BURST_LAG_MS).length
  console.log(
    `${size}: a key in the message / a key in the file list's name filter ${ratio.toFixed(2)};` +
      ` ${String(BURST_KEYS.length)} keys at ${String(BURST_GAP_MS)} ms a key in the message lag ${lags.text},` +
      ` ${String(over)} of ${String(lags.values.length)} over ${String(BURST_LAG_MS)} ms`,
  )
  if (ratio > 1.5) failed.push(`${size}: a message key costs ${ratio.toFixed(2)} times a name filter key`)
  if (over > 0) failed.push(`${size}: ${String(over)} burst keys lag over ${String(BURST_LAG_MS)} ms`)
}
console.log(failed.length === 0 ? 'every row within its goal' : `outside the goal:\n  ${failed.join('\n  ')}`)
console.log(`load after: ${uptime()}`)
