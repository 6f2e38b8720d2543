// The workspace's first screen for a repository of 100,000 files against one
// of 1,000, in the same run: the browser shell with chromium, the test double
// seeded with each, the workspace cloned without downloading (every file is
// on the server only) and the page loaded again with the tab restored. The
// page marks the moment its first file row is drawn; the figure is that mark
// (from the start of the page's navigation), the median of a few loads.
// Beside it, the page's own share: from the arrival of the largest command
// reply (the file list) to that mark.
//
//   node bench/first_screen_bench.mjs [--rounds N]
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN (default: the release
// build, build/release). Goal: first screen of 100,000 files at most 2 times
// that of 1,000.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { startWorld } from './page_world.mjs'

const roundsAt = process.argv.indexOf('--rounds')
const ROUNDS = roundsAt > 0 ? Number(process.argv[roundsAt + 1]) : 5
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

async function firstScreens(files) {
  const world = await startWorld({ serverArgs: ['--files', String(files), '--folders', String(Math.max(1, files / 1000))] })
  try {
    const page = await world.openPage()
    const form = page.getByRole('form', { name: 'Sign in' })
    await form.getByLabel('Server address').and(page.locator(':not([value=""])')).waitFor(WAIT)
    await form.getByLabel('Username').fill(world.server.user)
    await form.getByLabel('Password').fill(world.server.password)
    await form.getByRole('button', { name: 'Sign in' }).click()
    await page.getByRole('dialog', { name: 'Verify server identity' }).getByRole('button', { name: 'Trust this server' }).click()
    await page.getByRole('button', { name: 'Open Repository' }).click()
    const dialog = page.getByRole('dialog', { name: 'Open Repository' })
    const card = dialog.getByRole('listitem', { name: 'generated' })
    await card.waitFor(WAIT)
    await dialog.getByLabel('Download files after clone').uncheck()
    const parent = join(world.home, 'projects')
    mkdirSync(parent, { recursive: true })
    await world.queueDialogAnswer('folder', parent)
    await card.getByRole('button', { name: 'Clone', exact: true }).click()
    await page.locator('[data-testid="file-row"]').first().waitFor(WAIT)

    await page.addInitScript(MARK_FIRST_ROW)
    const times = []
    for (let round = 0; round < ROUNDS; round++) {
      await page.reload()
      await page.locator('[data-testid="file-row"]').first().waitFor(WAIT)
      const shown = await page.getByTestId('file-count').textContent()
      if (shown !== `${String(files)} files`) throw new Error(`the page shows "${shown}", not ${String(files)} files`)
      times.push(
        await page.evaluate(() => {
          const shown = performance.getEntriesByName('first-file-row')[0]?.startTime ?? Number.NaN
          // The file list is the largest command reply the page receives.
          let list = null
          for (const entry of performance.getEntriesByType('resource'))
            if (entry.name.includes('/__quarvell/invoke') && (list === null || entry.decodedBodySize > list.decodedBodySize))
              list = entry
          return { shown, page: list === null ? Number.NaN : shown - list.responseEnd }
        }),
      )
    }
    return times
  } finally {
    await world.stop()
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const report = (label, runs) => {
  const shown = runs.map((r) => r.shown)
  const own = runs.map((r) => r.page)
  console.log(
    `first screen, ${label}: median ${median(shown).toFixed(0)} ms (${shown.map((t) => t.toFixed(0)).join(', ')}); ` +
      `the page's share after the file list arrived: median ${median(own).toFixed(0)} ms`,
  )
  return { shown: median(shown), own: median(own) }
}

const small = report('1,000 files  ', await firstScreens(1000))
const large = report('100,000 files', await firstScreens(100000))
console.log(`ratio ${(large.shown / small.shown).toFixed(2)} (goal: at most 2)`)
