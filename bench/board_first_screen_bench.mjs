// The task board's first screen for a board of 5,000 tasks against one of 50,
// in the same run: the browser shell with chromium against the test double,
// the tasks in one column. Each round loads the page again, opens the
// production screen from the side bar and chooses the board's repository; the
// figure is the time from that choice to the first task card drawn. Reported: min, median and max of the rounds,
// the client's answer to the board call and the page's share after the reply arrived (the rest is the reply's
// bytes reaching the page), and the machine's load (`uptime`) before and after.
//
//   node bench/board_first_screen_bench.mjs [--rounds N]
//
// The smoke run (bench_run.mjs): one board of 5 tasks measured as both, one round.
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN (default: the release
// build, build/release). Goal: 5,000 tasks at most 2 times 50.
import { figure, option, smoke } from './bench_run.mjs'
import { openSignedIn, startWorld, uptime } from './page_world.mjs'

const ROUNDS = option('--rounds', 5, 1)
const [SMALL, LARGE] = smoke ? [5, 5] : [50, 5000]
const WAIT = { timeout: 120000 }

// Marks the first task card the page draws, before any of the page's own scripts run.
const MARK_FIRST_CARD = () => {
  const observer = new MutationObserver(() => {
    if (document.querySelector('[data-testid="task-card"]') === null) return
    performance.mark('first-task-card')
    observer.disconnect()
  })
  observer.observe(document, { childList: true, subtree: true })
}

async function firstScreens(tasks) {
  const world = await startWorld()
  try {
    const repo = (await world.control({ op: 'add_repository', name: 'Board' })).id
    const column = (await world.control({ op: 'add_task_column', repository_id: repo, name: 'To do' })).id
    await world.control({ op: 'add_tasks', repository_id: repo, column_id: column, title: 'Task', count: tasks })
    const page = await openSignedIn(world)
    await page.getByText('No repository selected').waitFor(WAIT)

    await page.addInitScript(MARK_FIRST_CARD)
    const times = []
    for (let round = 0; round < ROUNDS; round++) {
      await page.reload()
      const production = page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Production' })
      await production.waitFor(WAIT)
      await production.click()
      // The screen opens on the account's first repository (the test double's
      // demo, whose board has no task); the figure runs from choosing this one.
      const chooser = page.getByLabel('Repository')
      await chooser.waitFor(WAIT)
      await page.evaluate(() => performance.mark('open-production'))
      await chooser.selectOption({ label: 'Board' })
      await page.locator('[data-testid="task-card"]').first().waitFor(WAIT)
      const count = await page.getByLabel('Card count').first().textContent()
      if (count !== String(tasks)) throw new Error(`the column counts ${count} cards, not ${tasks}`)
      times.push(
        await page.evaluate(() => {
          const start = performance.getEntriesByName('open-production')[0]?.startTime ?? Number.NaN
          const shown = performance.getEntriesByName('first-task-card')[0]?.startTime ?? Number.NaN
          // The board is the largest command reply the page receives.
          let board = null
          for (const entry of performance.getEntriesByType('resource'))
            if (entry.name.includes('/__quarvell/invoke') && (board === null || entry.decodedBodySize > board.decodedBodySize))
              board = entry
          return {
            shown: shown - start,
            reply: board === null ? Number.NaN : board.responseStart - board.requestStart,
            page: board === null ? Number.NaN : shown - board.responseEnd,
          }
        }),
      )
    }
    return times
  } finally {
    await world.stop()
  }
}

// Every round's marks and reply must be there: a round without them was not measured.
const report = (label, runs) => {
  const shown = figure(`board first screen, ${label}`, runs.map((r) => r.shown), ROUNDS)
  const reply = figure(`the client's answer to the board call, ${label}`, runs.map((r) => r.reply), ROUNDS)
  const share = figure(`the page's share, ${label}`, runs.map((r) => r.page), ROUNDS)
  console.log(`board first screen, ${label}: min / median / max ${shown.text} (${shown.values.map((t) => t.toFixed(0)).join(', ')}); ` +
    `the client's answer to the board call (to its first byte): ${reply.text}; ` +
    `the page's share after the board arrived: ${share.text}`)
  return shown.median
}

console.log(`load before: ${uptime()}`)
const smallRuns = await firstScreens(SMALL)
const small = report(`${SMALL.toLocaleString('en')} tasks`, smallRuns)
const large = report(`${LARGE.toLocaleString('en')} tasks`, smoke ? smallRuns : await firstScreens(LARGE))
console.log(`ratio ${(large / small).toFixed(2)} (goal: at most 2)`)
console.log(`load after: ${uptime()}`)
