// The workspace's first screen for a repository of 100,000 files against one
// of 1,000, in the same run: the browser shell with chromium, the test double
// seeded with each, the workspace cloned without downloading (every file is
// on the server only) and the page loaded again with the tab restored. The
// page marks the moment its first file row is drawn; the figure is that mark
// (from the start of the page's navigation); the loads of both sizes are
// alternated in one run and reported as min, median and max, with the
// machine's load (`uptime`) before and after. Beside it, the page's own
// share: from the arrival of the largest command reply (the file list) to
// that mark.
//
//   node bench/first_screen_bench.mjs [--rounds N]
//
// The smoke run (bench_run.mjs): one world of 20 files measured as both, one round.
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN (default: the release
// build, build/release). Goal: first screen of 100,000 files at most 2 times
// that of 1,000.
import { figure, option, smoke } from './bench_run.mjs'
import { cloneGenerated, inTurn, openSignedIn, startWorld, uptime } from './page_world.mjs'

const ROUNDS = option('--rounds', 5, 1)
const [SMALL, LARGE] = smoke ? [20, 20] : [1000, 100000]
const WAIT = { timeout: 120000 }

// Marks the first file row the page draws, before any of the page's own scripts run.
const MARK_FIRST_ROW = () => {
  const observer = new MutationObserver(() => {
    if (document.querySelector('[data-testid="file-row"]') === null) return
    performance.mark('first-file-row')
    observer.disconnect()
  })
  observer.observe(document, { childList: true, subtree: true })
}

// A world with a workspace of `files` files cloned and shown once; the
// measured loads come later, alternated between the sizes.
async function openWorkspace(files) {
  const world = await startWorld({
    serverArgs: ['--files', String(files), '--folders', String(Math.max(1, files / 1000))],
    serverReadySeconds: 120,
  })
  try {
    const page = await openSignedIn(world)
    await cloneGenerated(world, page)
    await page.addInitScript(MARK_FIRST_ROW)
    return { world, page, files }
  } catch (failure) {
    await world.stop()
    throw failure
  }
}

async function firstScreen({ page, files }) {
  await page.reload()
  await page.locator('[data-testid="file-row"]').first().waitFor(WAIT)
  const shown = await page.getByTestId('file-count').textContent()
  // The count as the page writes it (grouped thousands).
  const expected = `${files.toLocaleString('en-US')} files`
  if (shown !== expected) throw new Error(`the page shows "${shown}", not ${expected}`)
  return page.evaluate(() => {
    const shown = performance.getEntriesByName('first-file-row')[0]?.startTime ?? Number.NaN
    // The file list is the largest command reply the page receives.
    let list = null
    for (const entry of performance.getEntriesByType('resource'))
      if (entry.name.includes('/__quarvell/invoke') && (list === null || entry.decodedBodySize > list.decodedBodySize))
        list = entry
    return { shown, page: list === null ? Number.NaN : shown - list.responseEnd }
  })
}

// Every round's mark and reply must be there: a round without them was not measured.
const report = (label, runs) => {
  const shown = figure(`first screen, ${label}`, runs.map((r) => r.shown), ROUNDS)
  const share = figure(`the page's share, ${label}`, runs.map((r) => r.page), ROUNDS)
  console.log(
    `first screen, ${label}: min / median / max ${shown.text} (${shown.values.map((t) => t.toFixed(0)).join(', ')}); ` +
      `the page's share after the file list arrived: ${share.text}`,
  )
  return shown.median
}

console.log(`load before: ${uptime()}`)
const runs = await inTurn(() => openWorkspace(SMALL), () => openWorkspace(LARGE), ROUNDS, firstScreen)
const a = report(`${SMALL.toLocaleString('en')} files`, runs.small)
const b = report(`${LARGE.toLocaleString('en')} files`, runs.large)
console.log(`ratio ${(b / a).toFixed(2)} (goal: at most 2)`)
console.log(`load after: ${uptime()}`)
