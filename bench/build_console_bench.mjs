// The workspace screen while an engine script streams 200,000 lines into the
// build console: the browser shell with chromium against the test double, a
// C++ project whose stand-in engine's Build.sh prints the lines about as fast
// as a real build does (some 20,000 a second). Each round presses Compile and,
// while the lines stream, clicks the Files and History views in turn; beside
// it, the same clicks with no build running (the baseline of the same run).
// A click's figure runs from the input event (its `timeStamp`) to the end of
// the first frame after it (a message posted from that frame's animation
// callback). The page's memory is the JavaScript heap in use and the number
// of DOM nodes (Chromium's own counters), sampled between the clicks (every
// tenth sample after a garbage collection: what the page holds), and the
// heap again after a collection once the build has ended. A round ends when
// the page shows the build's result, after `--limit-s` seconds, or when a
// click is not drawn within 30 s (then a new page replaces it, and the round
// says how far the console got). Reported: min / median / max over the
// rounds, and the machine's load (`uptime`) before and after.
//
//   node bench/build_console_bench.mjs [--rounds N] [--lines N] [--limit-s S]
//
// The smoke run (bench_run.mjs): 2,000 lines, one round, 20 levels.
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN (default: the release
// build, build/release). Goal: clicks while the lines stream as quick as with
// no build (every one within 100 ms on an idle machine), and what the page
// holds as flat while the lines come as after the build.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { option, smoke } from './bench_run.mjs'
import { FAKE_ENGINE_GUID, installFakeEngine, openSignedIn, startWorld, uptime } from './page_world.mjs'

const ROUNDS = option('--rounds', 5, 1)
const LINES = option('--lines', 200000, 2000)
const LEVELS = smoke ? 20 : 200
const LIMIT_MS = option('--limit-s', 120) * 1000
const WAIT = { timeout: 120000 }

// Before any of the page's own scripts: a click arms one measure, from its
// event's time stamp to the message posted from the next frame's animation
// callback, which arrives once that frame is drawn.
const INSTRUMENT = () => {
  window.__bench = { armed: false, done: null }
  window.addEventListener(
    'click',
    (event) => {
      const bench = window.__bench
      if (!bench.armed) return
      bench.armed = false
      const start = event.timeStamp
      requestAnimationFrame(() => {
        const channel = new MessageChannel()
        channel.port1.onmessage = () => {
          bench.done = performance.now() - start
        }
        channel.port2.postMessage(null)
      })
    },
    true,
  )
}

// The stand-in engine's build, once `stream` exists beside it: `lines`
// compiler-like lines (a warning every 50th, an error every 1,000th).
function streamingBuild(root, lines) {
  const awk =
    `awk -v n=${String(lines)} 'BEGIN { for (i = 1; i <= n; i++) {` +
    ` kind = (i % 1000 == 0) ? "error C2065: undeclared identifier" : (i % 50 == 0) ? "warning C4996: deprecated call" : "Compile";` +
    ` printf "[%d/%d] %s Module.Game%d.cpp (Source/Game/Private/Subsystem%d/Actor%d.cpp)\\n", i, n, kind, i % 97, i % 13, i;` +
    ` if (i % 500 == 0) { fflush(); system("sleep 0.02") } } }'`
  return [`if [ -f '${join(root, 'stream')}' ]; then ${awk}; fi`]
}

async function openWorld() {
  const world = await startWorld()
  try {
    const engine = installFakeEngine(world, (root) => streamingBuild(root, LINES))
    const repo = (await world.control({ op: 'add_repository', name: 'Game' })).id
    const uproject = { FileVersion: 3, EngineAssociation: FAKE_ENGINE_GUID, Modules: [{ Name: 'Game', Type: 'Runtime' }] }
    await world.control({ op: 'put_file', repository_id: repo, path: 'Game.uproject', content: JSON.stringify(uproject, null, 2) })
    for (let i = 0; i < LEVELS; i++)
      await world.control({ op: 'put_file', repository_id: repo, path: `Content/Maps/Level${String(i).padStart(3, '0')}.umap`, content: `level ${String(i)}\n` })
    await world.control({ op: 'put_file', repository_id: repo, path: 'Source/Game/Game.cpp', content: '// game\n' })
    const page = await openSignedIn(world)
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.getByRole('button', { name: 'Open Repository' }).click()
    const dialog = page.getByRole('dialog', { name: 'Open Repository' })
    const card = dialog.getByRole('listitem', { name: 'Game', exact: true })
    await card.waitFor(WAIT)
    const parent = join(world.home, 'projects')
    mkdirSync(parent, { recursive: true })
    await world.queueDialogAnswer('folder', parent)
    await card.getByRole('button', { name: 'Clone', exact: true }).click()
    // The first open compiles the cloned project (a few lines).
    await page.getByRole('status', { name: 'Build result' }).waitFor(WAIT)
    await page.close()
    return await attach({ world, engine })
  } catch (failure) {
    await world.stop()
    throw failure
  }
}

// A new page on the signed-in client, instrumented, showing the workspace.
async function attach(state) {
  const page = await state.world.browser.newPage({ viewport: { width: 1280, height: 800 } })
  await page.addInitScript(INSTRUMENT)
  await page.goto(state.world.client.start_url)
  await page.locator('[data-testid="file-row"]').first().waitFor(WAIT)
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable')
  return { ...state, page, cdp }
}

// `work`, or `fallback` once `ms` have passed (a page that does not answer).
async function within(ms, work, fallback) {
  let timer
  const limit = new Promise((r) => {
    timer = setTimeout(() => r(fallback), ms)
  })
  try {
    return await Promise.race([work, limit])
  } finally {
    clearTimeout(timer)
  }
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics')
  const of = (name) => list.find((m) => m.name === name)?.value ?? Number.NaN
  return { heap: of('JSHeapUsedSize'), nodes: of('Nodes') }
}

// The heap in use and the DOM nodes after a garbage collection: what the
// page holds, without what it has let go.
async function collected(cdp) {
  await cdp.send('HeapProfiler.collectGarbage')
  return metrics(cdp)
}

const views = (page) => page.getByRole('tablist', { name: 'Views' })
const centre = async (locator) => {
  const b = await locator.boundingBox(WAIT)
  if (b === null) throw new Error('a view tab is not shown')
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 }
}

// One click at `at`, timed from its event to the first frame after it; a
// click the page has not drawn within 30 s counts as 30 s (and ends the
// round: the page is replaced).
const CLICK_LIMIT_MS = 30000
async function timedClick(page, at) {
  const measure = async () => {
    await page.evaluate(() => {
      window.__bench.armed = true
      window.__bench.done = null
    })
    await page.mouse.click(at.x, at.y)
    for (;;) {
      const done = await page.evaluate(() => window.__bench.done)
      if (done !== null) return done
      await new Promise((r) => setTimeout(r, 5))
    }
  }
  return within(CLICK_LIMIT_MS, measure(), CLICK_LIMIT_MS)
}

const buildResult = (page) => page.getByRole('status', { name: 'Build result' }).filter({ hasText: 'Build succeeded' })

async function round(state) {
  const { page, cdp, engine } = state
  const tabs = views(page)
  const at = { files: await centre(tabs.getByRole('tab', { name: /^Files/ })), history: await centre(tabs.getByRole('tab', { name: /^History/ })) }
  const out = { idle: [], streaming: [], heap: [], nodes: [], held: [] }
  // The baseline: the same clicks, no build running.
  for (let k = 0; k < 6; k++) {
    out.idle.push(await timedClick(page, k % 2 === 0 ? at.history : at.files))
    await new Promise((r) => setTimeout(r, 150))
  }
  const before = await collected(cdp)
  out.heapBefore = before.heap
  out.nodesBefore = before.nodes

  writeFileSync(join(engine, 'stream'), '')
  const compile = page.getByRole('group', { name: 'Unreal Engine tools' }).getByRole('button', { name: /Compile/ })
  const started = Date.now()
  await compile.click({ noWaitAfter: true })
  let k = 0
  let ended = false
  let stuck = false
  while (!stuck && Date.now() - started < LIMIT_MS) {
    if (await within(CLICK_LIMIT_MS, buildResult(page).isVisible(), false)) {
      ended = true
      break
    }
    const click = await timedClick(page, k++ % 2 === 0 ? at.history : at.files)
    out.streaming.push(click)
    stuck = click >= CLICK_LIMIT_MS
    // Every tenth sample after a collection: what the page holds as the lines come.
    const sample = await within(CLICK_LIMIT_MS, k % 10 === 0 ? collected(cdp) : metrics(cdp), null)
    if (sample !== null) {
      out.heap.push(sample.heap)
      out.nodes.push(sample.nodes)
      if (k % 10 === 0) out.held.push(sample)
    }
    await new Promise((r) => setTimeout(r, 150))
  }
  out.seconds = (Date.now() - started) / 1000
  out.ended = ended
  rmSync(join(engine, 'stream'))
  if (ended) {
    out.heapAfter = (await collected(cdp)).heap
    await page.getByRole('button', { name: 'Dismiss' }).click()
    return { out, state }
  }
  // How far the console got, then a fresh page for the next round.
  out.reached = await within(
    CLICK_LIMIT_MS,
    page.evaluate(() => {
      const log = document.querySelector('[aria-label="Build log"]')
      let last = 0
      for (const m of (log?.textContent ?? '').matchAll(/\[(\d+)\/\d+\]/g)) last = Math.max(last, Number(m[1]))
      return last
    }),
    'unknown (the page did not answer)',
  )
  out.heapAfter = Number.NaN
  await page.close()
  return { out, state: await attach(state) }
}

const sorted = (values) => [...values].sort((a, b) => a - b)
const peak = (values) => (values.length === 0 ? Number.NaN : Math.max(...values))
const median = (values) => sorted(values)[Math.floor(values.length / 2)] ?? Number.NaN
const spread = (values, unit = 'ms', digits = 0) => {
  const s = sorted(values.filter((v) => Number.isFinite(v)))
  if (s.length === 0) return 'none'
  return `${s[0].toFixed(digits)} / ${median(s).toFixed(digits)} / ${s.at(-1).toFixed(digits)} ${unit}`
}
const mib = (bytes) => bytes / (1 << 20)

console.log(`load before: ${uptime()}`)
let world = await openWorld()
const runs = []
try {
  for (let r = 0; r < ROUNDS; r++) {
    const { out, state } = await round(world)
    world = state
    runs.push(out)
    console.log(
      `round ${String(r + 1)}: ${out.ended ? `result shown after ${out.seconds.toFixed(1)} s` : `no result after ${out.seconds.toFixed(0)} s, the console had reached line ${String(out.reached)} of ${String(LINES)}`}; ` +
        `${String(out.streaming.length)} clicks while streaming, median ${median(out.streaming).toFixed(0)} ms, max ${peak(out.streaming).toFixed(0)} ms; ` +
        `heap ${mib(out.heapBefore).toFixed(1)} MiB before, while streaming first ${mib(out.heap[0]).toFixed(1)} MiB, last ${mib(out.heap.at(-1)).toFixed(1)} MiB, peak ${mib(peak(out.heap)).toFixed(1)} MiB, ${mib(out.heapAfter).toFixed(1)} MiB after; ` +
        `DOM nodes peak ${String(peak(out.nodes))}; held while streaming (collected) ${out.held.map((h) => `${mib(h.heap).toFixed(1)} MiB/${String(h.nodes)} nodes`).join(', ')}`,
    )
  }
} finally {
  await world.world.stop()
}
const idle = runs.flatMap((r) => r.idle)
const streaming = runs.flatMap((r) => r.streaming)
console.log(`${String(ROUNDS)} rounds of ${String(LINES)} lines; min / median / max`)
console.log(`  click to the next frame, no build:      ${spread(idle)} (${String(idle.length)} clicks)`)
console.log(`  click to the next frame, while streaming: ${spread(streaming)} (${String(streaming.length)} clicks)`)
const within100 = (values) => `${String(values.filter((t) => t <= 100).length)} of ${String(values.length)}`
console.log(`  ratio of the medians ${(median(streaming) / median(idle)).toFixed(2)}; within 100 ms: ${within100(streaming)} while streaming, ${within100(idle)} with no build`)
console.log(`  time from Compile to the result shown: ${runs.every((r) => r.ended) ? spread(runs.map((r) => r.seconds), 's', 1) : 'not reached in every round'}`)
console.log(`  heap in use while streaming (peak of each round): ${spread(runs.map((r) => mib(peak(r.heap))), 'MiB', 1)}`)
console.log(`  heap after each round (collected): ${spread(runs.map((r) => mib(r.heapAfter)), 'MiB', 1)}; first round ${mib(runs[0].heapAfter).toFixed(1)} MiB, last ${mib(runs.at(-1).heapAfter).toFixed(1)} MiB`)
console.log(`  DOM nodes (peak of each round): ${spread(runs.map((r) => peak(r.nodes)), '', 0)}`)
const held = runs.flatMap((r) => r.held)
console.log(`  held while streaming, after a collection: heap ${spread(held.map((h) => mib(h.heap)), 'MiB', 1)}, DOM nodes ${spread(held.map((h) => h.nodes), '', 0)} (${String(held.length)} samples); before each round: heap ${spread(runs.map((r) => mib(r.heapBefore)), 'MiB', 1)}, DOM nodes ${spread(runs.map((r) => r.nodesBefore), '', 0)}`)
console.log(`load after: ${uptime()}`)
