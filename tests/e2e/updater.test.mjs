// The updater banner in the side bar against the vendor double: the version
// line, a release offered, the download's progress in whole percent and
// "Starting..." when the download gives no length, a download cut short and
// a program signed by another key refused (the banner says why and offers the
// update again), dismiss and the six-hourly check that offers it again, and a
// failed check with Retry. The releases are signed here with a key pair of
// the test's own, which the client does not trust: no step can replace the
// program under test. Pictures of each state in both themes go to
// <build>/test-artifacts/e2e-updater (or E2E_SHOTS_DIR).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, generateKeyPairSync, sign } from 'node:crypto'
import { mkdirSync } from 'node:fs'

import { artefactDir, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = process.env.E2E_SHOTS_DIR ?? artefactDir('e2e-updater')
mkdirSync(pictures, { recursive: true })
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

const PLATFORM = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64'
const PROGRAM = 'x'.repeat(300000)

// A minisign signature file of `data` (the prehashed form) as the feed
// carries it: Base64 of the file's text.
function minisignSignature(data) {
  const { privateKey } = generateKeyPairSync('ed25519')
  const keyId = Buffer.from('E2ETEST1')
  const signature = sign(null, createHash('blake2b512').update(data).digest(), privateKey)
  const comment = 'timestamp:1700000000\tfile:quarvell'
  const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey)
  const text =
    'untrusted comment: signature from minisign secret key\n' +
    `${Buffer.concat([Buffer.from('ED'), keyId, signature]).toString('base64')}\n` +
    `trusted comment: ${comment}\n${global.toString('base64')}\n`
  return Buffer.from(text).toString('base64')
}

describe('the updater banner', () => {
  let world
  let page
  const banner = () => page.getByRole('region', { name: 'Update' })

  before(async () => {
    world = await startWorld()
    page = await world.browser.newPage({ viewport: { width: 1200, height: 800 } })
    // The page's timers under the test's clock: six hours pass at once.
    await page.clock.install()
    await page.goto(world.client.start_url)
    await signIn(world, page)
  })
  after(async () => {
    await world?.stop()
  })

  const publish = async () => {
    const url = `${world.server.base_url}/downloads/client/quarvell-1.7.0`
    await world.control({ op: 'set_vendor_file', path: '/downloads/client/quarvell-1.7.0', content: PROGRAM })
    await world.control({
      op: 'set_vendor_file',
      path: '/downloads/client/latest.json',
      content: JSON.stringify({
        version: '1.7.0',
        notes: 'Faster sync.',
        pub_date: '2026-12-01T10:00:00Z',
        platforms: { [PLATFORM]: { url, signature: minisignSignature(PROGRAM) } },
      }),
    })
  }
  const reload = async () => {
    await page.reload()
    await page.getByText('No repository selected').waitFor(WAIT)
  }

  test('shows the running version when no release is newer', async () => {
    await banner().getByText('v1.6.86', { exact: true }).waitFor(WAIT)
    assert.equal(await banner().getByRole('button').count(), 0)
    await shoot(page, '01-version')
  })

  test('offers a newer release and shows the download in whole percent', async () => {
    await publish()
    // A third of the program, then nothing for a while, then the cut.
    await world.control({
      op: 'fault',
      method: 'GET',
      path_pattern: '/downloads/client/quarvell-1.7.0',
      kind: 'stall',
      after_bytes: PROGRAM.length / 3,
      hold_ms: 6000,
      times: 1,
    })
    await reload()
    await banner().getByText('v1.7.0 available').waitFor(WAIT)
    await shoot(page, '02-offer')
    await banner().getByRole('button', { name: 'Update & Restart' }).click()
    await banner().getByText('33%', { exact: true }).waitFor(WAIT)
    assert.equal(await banner().getByRole('progressbar').getAttribute('aria-valuenow'), '33')
    assert.equal(await banner().getByRole('button', { name: 'Dismiss' }).count(), 0)
    await shoot(page, '03-progress')
    // The cut download fails the install; the update stays offered.
    await banner().getByText(/update download: /).waitFor(WAIT)
    await banner().getByRole('button', { name: 'Update & Restart' }).waitFor(WAIT)
    await shoot(page, '04-download-cut')
  })

  test('a program signed by a key the client does not trust is refused', async () => {
    await banner().getByRole('button', { name: 'Update & Restart' }).click()
    await banner().getByText(/update signature: made with the key .* not the trusted key 644A3F1B682DA8CE/).waitFor(WAIT)
    await banner().getByRole('button', { name: 'Update & Restart' }).waitFor(WAIT)
    await shoot(page, '05-wrong-key')
  })

  test('a download without a length shows "Starting..." until it ends', async () => {
    await world.control({
      op: 'fault',
      method: 'GET',
      path_pattern: '/downloads/client/quarvell-1.7.0',
      kind: 'stall',
      after_bytes: PROGRAM.length / 2,
      chunked: true,
      hold_ms: 4000,
      times: 1,
    })
    await banner().getByRole('button', { name: 'Update & Restart' }).click()
    await banner().getByText('Starting...').waitFor(WAIT)
    assert.equal(await banner().getByRole('progressbar').count(), 0)
    await shoot(page, '06-starting')
    await banner().getByRole('button', { name: 'Update & Restart' }).waitFor(WAIT)
  })

  test('dismissed, the offer comes back at the next six-hourly check', async () => {
    await banner().getByRole('button', { name: 'Dismiss' }).click()
    await banner().getByText('v1.6.86', { exact: true }).waitFor(WAIT)
    await shoot(page, '07-dismissed')
    await page.clock.fastForward('06:00:00')
    await banner().getByText('v1.7.0 available').waitFor(WAIT)
  })

  test('a failed check says why below the version with Retry', async () => {
    await world.control({ op: 'set_vendor_file', path: '/downloads/client/latest.json' })
    await world.control({
      op: 'fault',
      method: 'GET',
      path_pattern: '/downloads/client/latest.json',
      kind: 'status',
      status: 503,
      times: 1,
    })
    await reload()
    await banner().getByText('Update check failed: Server error: update feed HTTP 503 Service Unavailable').waitFor(WAIT)
    await shoot(page, '08-check-failed')
    await banner().getByRole('button', { name: 'Retry' }).click()
    await banner().getByText(/Update check failed/).waitFor({ state: 'detached', ...WAIT })
    assert.equal(await banner().textContent(), 'v1.6.86')
  })
})
