// What the page benchmarks share: the programs of the release build (or the
// ones QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN name), the end-to-end
// harness that starts them, and the steps that bring a world's page to the
// workspace screen.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { smoke } from './bench_run.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const release = process.env.QUARVELL_BUILD_DIR ?? resolve(here, '..', 'build', 'release')
process.env.QUARVELL_BUILD_DIR = release
process.env.QUARVELL_BIN ??= join(release, 'src', 'main', 'quarvell')
// A build without tests keeps the test double under bench/.
process.env.QUARVELL_FAKE_SERVER_BIN ??= [
  join(release, 'bench', 'fake_server', 'quarvell-fake-server'),
  join(release, 'tests', 'fake_server', 'quarvell-fake-server'),
].find((p) => existsSync(p))

export const { startWorld, installFakeEngine, FAKE_ENGINE_GUID } = await import('../tests/e2e/harness.mjs')

// A large world is slow to answer on a busy machine.
const WAIT = { timeout: 120000 }

/** Opens the world's page, signs the demo user in and trusts the test double's certificate. */
export async function openSignedIn(world) {
  const page = await world.openPage()
  const form = page.getByRole('form', { name: 'Sign in' })
  await form.getByLabel('Server address').and(page.locator(':not([value=""])')).waitFor(WAIT)
  await form.getByLabel('Username').fill(world.server.user)
  await form.getByLabel('Password').fill(world.server.password)
  await form.getByRole('button', { name: 'Sign in' }).click()
  await page.getByRole('dialog', { name: 'Verify server identity' }).getByRole('button', { name: 'Trust this server' }).click()
  return page
}

/**
 * Clones the test double's generated repository into `<home>/projects`
 * without downloading its files, waits for its first file row and returns
 * the folder it was cloned into.
 */
export async function cloneGenerated(world, page) {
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
  return join(parent, 'generated')
}

/** The machine's load, as `uptime` says it. */
export const uptime = () => execFileSync('uptime', { encoding: 'utf8' }).trim()

/**
 * Opens a small and a large world, measures both in turn `rounds` times
 * (`measure(world)` resolves with one round's figures), so that a change of
 * the machine's load falls on both, and stops them. Resolves with each
 * size's rounds. A smoke run (bench_run.mjs) opens the small world alone
 * and measures it for both: its sizes are tiny, and a world costs most.
 */
export async function inTurn(openSmall, openLarge, rounds, measure) {
  const small = await openSmall()
  let large = small
  try {
    if (!smoke) large = await openLarge()
  } catch (failure) {
    await small.world.stop()
    throw failure
  }
  try {
    const runs = { small: [], large: [] }
    for (let round = 0; round < rounds; round++) {
      runs.small.push(await measure(small))
      runs.large.push(await measure(large))
    }
    return runs
  } finally {
    await small.world.stop()
    if (large !== small) await large.world.stop()
  }
}
