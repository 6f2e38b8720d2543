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
// the page shows the build's result; one that does not within `--limit-s`
// seconds, a click not drawn within 30 s or a sample of the page's counters
// not given within 30 s fails the benchmark, saying how far the console got
// (its figures would leave out the page at its slowest). Reported: min /
// median / max over the rounds (every click of every round), and the
// machine's load (`uptime`) before and after.
//
//   node bench/build_console_bench.mjs [--rounds N] [--lines N] [--limit-s S]
//
// The smoke run (bench_run.mjs): 10,000 lines (long enough for clicks while
// they stream: a round with none measured nothing), one round, 20 levels.
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN (default: the release
// build, build/release). Goal: clicks while the lines stream as quick as with
// no build (every one within 100 ms on an idle machine), and what the page
// holds as flat while the lines come as after the build.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { BenchmarkFailure, figure, option, smoke } from './bench_run.mjs'
import { FAKE_ENGINE_GUID, installFakeEngine, openSignedIn, startWorld, uptime } from './page_world.mjs'

const ROUNDS = option('--rounds', 5, 1)
const LINES = option('--lines', 200000, 10000)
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
// click the page has not drawn within 30 s fails the benchmark.
const CLICK_LIMIT_MS = 30000
const GAVE_UP = Symbol('gave up')
async function timedClick(page, at, what) {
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
  const took = await within(CLICK_LIMIT_MS, measure(), GAVE_UP)
  if (took === GAVE_UP) await stuck(page, `${what}: a click was not drawn within ${String(CLICK_LIMIT_MS / 1000)} s`)
  return took
}

// How far the build log got (the last "[i/n]" it shows), or why not known.
const reached = (page) =>
  within(
    CLICK_LIMIT_MS,
    page.evaluate(() => {
      const log = document.querySelector('[aria-label="Build log"]')
      let last = 0
      for (const m of (log?.textContent ?? '').matchAll(/\[(\d+)\/\d+\]/g)) last = Math.max(last, Number(m[1]))
      return last
    }),
    'unknown (the page did not answer)',
  )

// A round that cannot be measured whole ends the benchmark, saying how far the console got.
async function stuck(page, why) {
  throw new BenchmarkFailure(`${why}; the console had reached line ${String(await reached(page))} of ${String(LINES)}`)
}

const buildResult = (page) => page.getByRole('status', { name: 'Build result' }).filter({ hasText: 'Build succeeded' })

async function round(state, number) {
  const { page, cdp, engine } = state
  const what = `round ${String(number)}`
  const tabs = views(page)
  const at = { files: await centre(tabs.getByRole('tab', { name: /^Files/ })), history: await centre(tabs.getByRole('tab', { name: /^History/ })) }
  const out = { idle: [], streaming: [], heap: [], nodes: [], held: [] }
  // The baseline: the same clicks, no build running.
  for (let k = 0; k < 6; k++) {
    out.idle.push(await timedClick(page, k % 2 === 0 ? at.history : at.files, `${what}, no build`))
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
  for (;;) {
    const shown = await within(CLICK_LIMIT_MS, buildResult(page).isVisible(), GAVE_UP)
    if (shown === GAVE_UP) await stuck(page, `${what}: the page did not say within ${String(CLICK_LIMIT_MS / 1000)} s whether the build had ended`)
    if (shown) break
    if (Date.now() - started >= LIMIT_MS) {
      rmSync(join(engine, 'stream'))
      await stuck(page, `${what}: no result after ${String(LIMIT_MS / 1000)} s`)
    }
    out.streaming.push(await timedClick(page, k++ % 2 === 0 ? at.history : at.files, `${what}, while streaming`))
    // Every tenth sample after a collection: what the page holds as the lines come.
    const sample = await within(CLICK_LIMIT_MS, k % 10 === 0 ? collected(cdp) : metrics(cdp), GAVE_UP)
    if (sample === GAVE_UP) await stuck(page, `${what}: the page's counters were not given within ${String(CLICK_LIMIT_MS / 1000)} s`)
    out.heap.push(sample.heap)
    out.nodes.push(sample.nodes)
    if (k % 10 === 0) out.held.push(sample)
    await new Promise((r) => setTimeout(r, 150))
  }
  out.seconds = (Date.now() - started) / 1000
  rmSync(join(engine, 'stream'))
  out.heapAfter = (await collected(cdp)).heap
  await page.getByRole('button', { name: 'Dismiss' }).click()
  return out
}

const peak = (values) => Math.max(...values)
const mib = (bytes) => bytes / (1 << 20)

console.log(`load before: ${uptime()}`)
const world = await openWorld()
const runs = []
try {
  for (let r = 0; r < ROUNDS; r++) {
    const out = await round(world, r + 1)
    runs.push(out)
    const streaming = figure(`round ${String(r + 1)}: a click while streaming`, out.streaming, out.streaming.length)
    const heap = figure(`round ${String(r + 1)}: heap in use while streaming`, out.heap.map(mib), out.streaming.length, 'MiB', 1)
    console.log(
      `round ${String(r + 1)}: result shown after ${out.seconds.toFixed(1)} s; ` +
        `${String(out.streaming.length)} clicks while streaming, median ${streaming.median.toFixed(0)} ms, max ${streaming.max.toFixed(0)} ms; ` +
        `heap ${mib(out.heapBefore).toFixed(1)} MiB before, while streaming first ${mib(out.heap[0]).toFixed(1)} MiB, last ${mib(out.heap.at(-1)).toFixed(1)} MiB, peak ${heap.max.toFixed(1)} MiB, ${mib(out.heapAfter).toFixed(1)} MiB after; ` +
        `DOM nodes peak ${String(peak(out.nodes))}; held while streaming (collected) ${out.held.map((h) => `${mib(h.heap).toFixed(1)} MiB/${String(h.nodes)} nodes`).join(', ')}`,
    )
  }
} finally {
  await world.world.stop()
}
// Every click and sample of every round (each round's counts above).
const clicks = (key) => runs.flatMap((r) => r[key])
const count = (key) => runs.reduce((n, r) => n + r[key].length, 0)
const idle = figure('click to the next frame, no build', clicks('idle'), 6 * ROUNDS)
const streaming = figure('click to the next frame, while streaming', clicks('streaming'), count('streaming'))
console.log(`${String(ROUNDS)} rounds of ${String(LINES)} lines; min / median / max`)
console.log(`  click to the next frame, no build:      ${idle.text} (${String(idle.values.length)} clicks)`)
console.log(`  click to the next frame, while streaming: ${streaming.text} (${String(streaming.values.length)} clicks)`)
const within100 = (values) => `${String(values.filter((t) => t <= 100).length)} of ${String(values.length)}`
console.log(`  ratio of the medians ${(streaming.median / idle.median).toFixed(2)}; within 100 ms: ${within100(streaming.values)} while streaming, ${within100(idle.values)} with no build`)
console.log(`  time from Compile to the result shown: ${figure('time from Compile to the result', runs.map((r) => r.seconds), ROUNDS, 's', 1).text}`)
console.log(`  heap in use while streaming (peak of each round): ${figure('heap in use while streaming, peak of each round', runs.map((r) => mib(peak(r.heap))), ROUNDS, 'MiB', 1).text}`)
const after = figure('heap after each round', runs.map((r) => mib(r.heapAfter)), ROUNDS, 'MiB', 1)
console.log(`  heap after each round (collected): ${after.text}; first round ${after.values[0].toFixed(1)} MiB, last ${after.values.at(-1).toFixed(1)} MiB`)
console.log(`  DOM nodes (peak of each round): ${figure('DOM nodes, peak of each round', runs.map((r) => peak(r.nodes)), ROUNDS, '', 0).text}`)
const held = runs.flatMap((r) => r.held)
const heldText = held.length === 0
  ? 'none (no round lasted ten samples)'
  : `heap ${figure('heap held while streaming', held.map((h) => mib(h.heap)), held.length, 'MiB', 1).text}, DOM nodes ${figure('DOM nodes held while streaming', held.map((h) => h.nodes), held.length, '', 0).text} (${String(held.length)} samples)`
console.log(`  held while streaming, after a collection: ${heldText}; before each round: heap ${figure('heap before each round', runs.map((r) => mib(r.heapBefore)), ROUNDS, 'MiB', 1).text}, DOM nodes ${figure('DOM nodes before each round', runs.map((r) => r.nodesBefore), ROUNDS, '', 0).text}`)
console.log(`load after: ${uptime()}`)
