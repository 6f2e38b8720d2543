// Packaged builds and distribution, driven in chromium through the browser
// shell against the service's test double: a packaged build published from a
// workspace with its progress, found on the games screen with its file list,
// downloaded into a chosen folder (a first download cancelled half-way, then
// a whole one); a distribution link created, published and deleted from the
// administration panel. Pictures of each step in both themes go to
// <build>/test-artifacts/e2e-builds (or E2E_SHOTS_DIR).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { artefactDir, cloneRepository, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = process.env.E2E_SHOTS_DIR ?? artefactDir('e2e-builds')
mkdirSync(pictures, { recursive: true })
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

// Bytes that do not repeat within a piece, so no layer could pass them through by accident.
function bytes(size, seed) {
  const out = Buffer.alloc(size)
  let x = seed >>> 0 || 1
  for (let i = 0; i < size; i++) {
    x ^= x << 13
    x >>>= 0
    x ^= x >>> 17
    x ^= x << 5
    x >>>= 0
    out[i] = x & 0xff
  }
  return out
}

// The packaged game as the engine's packaging leaves it under Packages/Shipping.
const PACKAGE = {
  'Game.sh': { content: Buffer.from('#!/bin/sh\necho "playing"\n'), mode: 0o755 },
  'Game/Binaries/Linux/Game': { content: bytes(256 * 1024, 3), mode: 0o755 },
  'Game/Content/Paks/Game-Linux.pak': { content: bytes(3 * 1024 * 1024, 7), mode: 0o644 },
  'Manifest_NonUFSFiles_Linux.txt': { content: Buffer.from('Game/Binaries/Linux/Game\n'), mode: 0o644 },
}
const PACKAGE_SIZE = Object.values(PACKAGE).reduce((sum, f) => sum + f.content.length, 0)

function writePackage(root) {
  for (const [path, file] of Object.entries(PACKAGE)) {
    const full = join(root, path)
    mkdirSync(join(full, '..'), { recursive: true })
    writeFileSync(full, file.content)
    chmodSync(full, file.mode)
  }
}

function filesUnder(root, prefix = '') {
  return readdirSync(join(root, prefix), { withFileTypes: true }).flatMap((entry) => {
    const rel = prefix === '' ? entry.name : `${prefix}/${entry.name}`
    return entry.isDirectory() ? filesUnder(root, rel) : [rel]
  })
}

const nav = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name })

describe('packaged builds and distribution', () => {
  let world
  let page
  let workspace
  before(async () => {
    world = await startWorld()
    const repo = (await world.control({ op: 'add_repository', name: 'Game' })).id
    await world.control({ op: 'put_file', repository_id: repo, path: 'Game.uproject', content: '{"FileVersion": 3}\n' })
    page = await world.openPage()
    await signIn(world, page)
    // The project has no engine set: its plug-in check asks for one, which is declined.
    workspace = await cloneRepository(world, page, 'Game', { answers: [['ask', false]] })
    writePackage(join(workspace, 'Packages', 'Shipping'))
    // An empty configuration folder is no package.
    mkdirSync(join(workspace, 'Packages', 'Development'), { recursive: true })
  })
  after(async () => world?.stop())

  test('a packaged build is published from the workspace with its progress', async () => {
    await page.getByRole('button', { name: 'Publish Build' }).click()
    const dialog = page.getByRole('dialog', { name: 'Publish Build' })
    await dialog.getByLabel('Configuration').waitFor(WAIT)
    assert.deepEqual(await dialog.getByLabel('Configuration').locator('option').allTextContents(), ['Shipping'])
    await dialog.getByLabel(/^Version/).fill('0.1.0')
    await dialog.getByLabel(/^Release notes/).fill('First playable: one level, one boss.')
    await shoot(page, 'publish-dialog')

    // Each piece waits, so the upload runs long enough to be seen.
    await world.control({ op: 'fault', method: 'POST', path_pattern: '/api/builds/{repo}/upload-chunk', kind: 'delay', delay_ms: 700 })
    await dialog.getByRole('button', { name: 'Publish', exact: true }).click()
    const progress = page.getByRole('dialog', { name: 'Publishing Build...' })
    await progress.waitFor(WAIT)
    await progress.getByRole('progressbar').waitFor(WAIT)
    await shoot(page, 'publish-progress')
    const toast = page.getByRole('status', { name: 'Publish result' })
    await toast.waitFor(WAIT)
    await world.control({ op: 'clear_faults' })
    assert.equal(await progress.count(), 0)
    const size = Math.round((PACKAGE_SIZE / 1024 ** 2) * 10) / 10
    assert.equal(await toast.textContent(), `Published 0.1.0 (Linux/Shipping) - 4 files, ${size} MB`)
    await shoot(page, 'publish-result')
    await toast.getByRole('button', { name: 'Dismiss' }).click()
  })

  test('the games screen lists the build with its files', async () => {
    await nav(page, 'Games').click()
    await page.getByRole('heading', { name: 'Internal Playtesting' }).waitFor(WAIT)
    assert.match(await page.getByText(/^Download and launch game builds · /).textContent(), /· Linux$/)
    const card = page.getByRole('button', { name: /^Game\b/ })
    await card.waitFor(WAIT)
    assert.match(await card.textContent(), /v0\.1\.0/)
    assert.match(await card.textContent(), /First playable: one level, one boss\./)
    await card.click()
    const build = page.getByRole('listitem', { name: 'v0.1.0' })
    await build.waitFor(WAIT)
    assert.match(await build.textContent(), /Shipping/)
    assert.match(await build.textContent(), /4 files · 0m ago/)
    await shoot(page, 'games')

    await build.getByRole('button', { name: 'Files' }).click()
    const files = page.getByRole('dialog', { name: 'Build files · v0.1.0 (Linux · Shipping)' })
    await files.getByRole('table').waitFor(WAIT)
    const paths = (await files.locator('tbody tr td:first-child').allTextContents()).sort()
    assert.deepEqual(paths, Object.keys(PACKAGE).sort())
    await files.getByPlaceholder('Filter files...').fill(' PAK ')
    assert.deepEqual(await files.locator('tbody tr td:first-child').allTextContents(), ['Game/Content/Paks/Game-Linux.pak'])
    await shoot(page, 'games-files')
    await files.getByRole('button', { name: 'Close' }).click()
    await files.waitFor({ state: 'detached', ...WAIT })
  })

  test('a build downloads into a chosen folder with its progress, after a cancelled try', async () => {
    const destination = join(world.home, 'playtest')
    mkdirSync(destination, { recursive: true })
    const build = page.getByRole('listitem', { name: 'v0.1.0' })

    // Each file waits, so there is time to see the progress and to cancel.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/builds/{repo}/{build}/file', kind: 'delay', delay_ms: 2500 })
    await world.queueDialogAnswer('folder', destination)
    await build.getByRole('button', { name: 'Download' }).click()
    const running = build.getByRole('group', { name: 'Download progress' })
    await running.waitFor(WAIT)
    // Some bytes have arrived: the row shows them before the cancel.
    await running.filter({ hasNotText: /(^|%)0 B \// }).waitFor(WAIT)
    await shoot(page, 'games-downloading')
    await running.getByRole('button', { name: 'Cancel' }).click()
    await running.waitFor({ state: 'detached', ...WAIT })
    assert.equal(await page.getByRole('alert').count(), 0, 'a cancel shows no error')
    assert.equal(await page.getByText(/^Build installed to /).count(), 0, 'the cancelled download did not finish')
    await world.control({ op: 'clear_faults' })

    await world.queueDialogAnswer('folder', destination)
    await build.getByRole('button', { name: 'Download' }).click()
    const installed = page.getByText(/^Build installed to /)
    await installed.waitFor(WAIT)
    const folder = join(destination, 'Game v0.1.0 Shipping')
    assert.equal(await installed.textContent(), `Build installed to ${folder}`)
    await shoot(page, 'games-installed')
    assert.deepEqual(filesUnder(folder).sort(), Object.keys(PACKAGE).sort())
    for (const [path, file] of Object.entries(PACKAGE)) {
      assert.ok(readFileSync(join(folder, path)).equals(file.content), `${path} arrived whole`)
    }
    assert.equal(statSync(join(folder, 'Game.sh')).mode & 0o777, 0o755)
  })

  test('a distribution link is created, published and deleted after a question', async () => {
    const tools = await world.control({ op: 'add_repository', name: 'SharedTools' })
    await world.control({ op: 'put_file', repository_id: tools.id, path: 'Plugins/Net/Net.uplugin', content: '{"Version": 1}\n' })
    await world.control({ op: 'put_file', repository_id: tools.id, path: 'Plugins/Net/Source/Net.cpp', content: 'int net() { return 1; }\n' })
    await world.control({ op: 'put_file', repository_id: tools.id, path: 'Docs/readme.txt', content: 'Not distributed.\n' })

    await nav(page, 'Admin').click()
    await page.getByRole('navigation', { name: 'Admin tabs' }).getByRole('button', { name: 'Distribution' }).click()
    const tab = page.getByRole('heading', { name: 'Content Distribution' })
    await tab.waitFor(WAIT)
    await page.getByText('No distribution links configured. Create one to start pushing content between projects.').waitFor(WAIT)

    await page.getByRole('button', { name: 'New Link' }).click()
    const dialog = page.getByRole('dialog', { name: 'New Distribution Link' })
    await dialog.getByLabel('Source Repository').selectOption({ label: 'SharedTools' })
    assert.ok(!(await dialog.getByLabel('Target Repository').locator('option').allTextContents()).includes('SharedTools'))
    await dialog.getByLabel('Target Repository').selectOption({ label: 'Game' })
    await dialog.getByLabel(/^Path Patterns/).fill('  Plugins/Net/*  \n\n')
    await shoot(page, 'distribution-new-link')
    await dialog.getByRole('button', { name: 'Create Link' }).click()
    await dialog.waitFor({ state: 'detached', ...WAIT })
    await page.getByText('Distribution link created').waitFor(WAIT)
    const link = page.getByRole('listitem', { name: 'SharedTools to Game' })
    await link.waitFor(WAIT)
    assert.deepEqual(await link.locator('code').allTextContents(), ['Plugins/Net/*'])

    await link.getByRole('button', { name: 'Show pending files' }).click()
    const pending = link.getByRole('region', { name: 'Pending files' })
    await pending.getByText('Pending Files (2)').waitFor(WAIT)
    await shoot(page, 'distribution-pending')

    await link.getByRole('button', { name: 'Publish', exact: true }).click()
    await page.getByText(/^Published: 2 source files found, 2 updated, 0 skipped \(locked\), 0 unchanged$/).waitFor(WAIT)
    const fresh = page.getByRole('listitem', { name: 'SharedTools to Game' })
    await fresh.getByText(/ · Last published /).waitFor(WAIT)
    await fresh.getByRole('region', { name: 'Pending files' }).getByText('All files are up to date.').waitFor(WAIT)
    await fresh.getByRole('button', { name: 'Publish history' }).click()
    await fresh.getByRole('region', { name: 'Publish history' }).getByText('2 updated, 0 skipped').waitFor(WAIT)
    await shoot(page, 'distribution-published')

    await fresh.getByRole('button', { name: 'Delete link' }).click()
    const question = page.getByRole('dialog', { name: 'Delete distribution link' })
    await question.waitFor(WAIT)
    await shoot(page, 'distribution-delete-question')
    await question.getByRole('button', { name: 'Delete', exact: true }).click()
    await page.getByText('No distribution links configured. Create one to start pushing content between projects.').waitFor(WAIT)
  })
})
