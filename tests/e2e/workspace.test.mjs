// The workspace's main road, driven in chromium through the browser shell
// against the service's test double with a real workspace folder: sign in,
// clone, check out, edit, check in, a second client's commit synced down, and
// an upload cancelled halfway then checked in again. A second world shows the
// windowed file list of a repository of a few thousand files; a third, an
// engine project built with a stand-in engine (shell scripts in the engine's
// Linux layout). Pictures go to <build>/test-artifacts/e2e-workspace.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { artefactDir, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = artefactDir('e2e-workspace')
const WAIT = { timeout: 30000 }
const ROW_HEIGHT = 36
const OVERSCAN = 20

const shoot = (page, name) => shootBothThemes(page, pictures, name)

async function clone(world, page, name, { download = true, picture = null } = {}) {
  await page.getByRole('button', { name: 'Open Repository' }).click()
  const dialog = page.getByRole('dialog', { name: 'Open Repository' })
  const card = dialog.getByRole('listitem', { name })
  await card.waitFor(WAIT)
  if (picture !== null) await shoot(page, picture)
  if (!download) await dialog.getByLabel('Download files after clone').uncheck()
  const parent = join(world.home, 'projects')
  mkdirSync(parent, { recursive: true })
  await world.queueDialogAnswer('folder', parent)
  await card.getByRole('button', { name: 'Clone', exact: true }).click()
  await dialog.waitFor({ state: 'detached', ...WAIT })
  await page.getByRole('tab', { name: new RegExp(name) }).waitFor(WAIT)
  return join(parent, name)
}

const row = (page, path) => page.locator(`[data-testid="file-row"][data-path="${path}"]`)
const folderRow = (page, name) => page.getByTestId('file-row').filter({ hasText: new RegExp(`^${name}\\(`) })

async function expand(page, name) {
  await folderRow(page, name).getByRole('button', { name: 'Expand' }).click()
}

async function iconOf(page, path) {
  return row(page, path).locator('span[title]').first().getAttribute('title')
}

const selectionButton = (page, name) => page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name, exact: true })

async function checkInSelection(page, message) {
  await selectionButton(page, 'Checkin').click()
  const dialog = page.getByRole('dialog', { name: 'Checkin Files' })
  await dialog.getByLabel('Commit message').fill(message)
  await dialog.getByRole('button', { name: 'Checkin' }).click()
}

const writable = (file) => (statSync(file).mode & 0o200) !== 0

// Where the row is on the page: the next click at the same place must land on it.
const topOf = async (locator) => (await locator.boundingBox()).y

describe('the main road of a workspace', () => {
  let world
  let page
  let repoId
  let folder
  let docsTop
  before(async () => {
    world = await startWorld()
    repoId = (await world.control({ op: 'add_repository', name: 'Assets' })).id
    await world.control({ op: 'put_file', repository_id: repoId, path: 'README.txt', content: 'Shared art assets.\n' })
    await world.control({ op: 'put_file', repository_id: repoId, path: 'Docs/guide.txt', content: 'First version.\n' })
    await world.control({ op: 'put_generated_file', repository_id: repoId, path: 'Textures/brick.png', size: 200000, seed: 3 })
    page = await world.openPage()
    await signIn(world, page)
  })
  after(async () => world?.stop())

  test('clones a repository and shows its files, synced and read-only', async () => {
    await shoot(page, 'empty')
    folder = await clone(world, page, 'Assets', { picture: 'open-repository' })
    await folderRow(page, 'Docs').waitFor(WAIT)
    await expand(page, 'Docs')
    await row(page, 'Docs/guide.txt').waitFor(WAIT)
    assert.equal(await iconOf(page, 'Docs/guide.txt'), 'Synced - tracked, read-only')
    assert.equal(readFileSync(join(folder, 'Docs', 'guide.txt'), 'utf8'), 'First version.\n')
    assert.equal(writable(join(folder, 'Docs', 'guide.txt')), false)
    assert.equal(await page.getByTestId('file-count').textContent(), '3 files')
    await shoot(page, 'cloned')
    docsTop = await topOf(folderRow(page, 'Docs'))
    // The opened folder stays open through a visit to the history and back.
    await page.getByRole('tab', { name: 'History' }).click()
    await folderRow(page, 'Docs').waitFor({ state: 'detached', ...WAIT })
    await page.getByRole('tab', { name: 'Files' }).click()
    await row(page, 'Docs/guide.txt').waitFor(WAIT)
    assert.equal(await folderRow(page, 'Docs').getByRole('button', { name: 'Collapse' }).count(), 1)
  })

  test('a checked-out file becomes writable, its edit is pending, and checking it in makes it synced again', async () => {
    const file = join(folder, 'Docs', 'guide.txt')
    await row(page, 'Docs/guide.txt').click()
    await selectionButton(page, 'Checkout').waitFor(WAIT)
    assert.equal(await topOf(folderRow(page, 'Docs')), docsTop, 'the selection bar moved the rows')
    await shoot(page, 'selection')
    await selectionButton(page, 'Checkout').click()
    await row(page, 'Docs/guide.txt').getByText('checked out').waitFor(WAIT)
    assert.equal(await iconOf(page, 'Docs/guide.txt'), 'Checked out by you - editable')
    assert.equal(writable(file), true)

    // Opened close to the bottom edge (on the last row, the window cut just
    // below it), the whole menu stays in the window.
    const lastRow = row(page, 'README.txt')
    const bottom = await lastRow.boundingBox()
    const height = Math.ceil(bottom.y + bottom.height + 4)
    await page.setViewportSize({ width: 1200, height })
    await lastRow.click({ button: 'right', position: { x: bottom.width - 10, y: bottom.height - 2 } })
    const menu = page.getByRole('menu')
    await menu.waitFor(WAIT)
    const drawn = await menu.boundingBox()
    assert.ok(drawn.y >= 0 && drawn.y + drawn.height <= height, `menu from ${drawn.y} to ${drawn.y + drawn.height} in a window ${height} high`)
    assert.ok(drawn.x >= 0 && drawn.x + drawn.width <= 1200, `menu from ${drawn.x} to ${drawn.x + drawn.width} in a window 1200 wide`)
    const last = await page.getByRole('menuitem', { name: 'Delete' }).boundingBox()
    assert.ok(last.y + last.height <= drawn.y + drawn.height, `"Delete" ends at ${last.y + last.height}, the menu at ${drawn.y + drawn.height}`)
    await shoot(page, 'context-menu')
    await page.setViewportSize({ width: 1200, height: 800 })
    await menu.waitFor({ state: 'detached', ...WAIT })
    // "Sync" from the file list asks before it would overwrite a check-out.
    await row(page, 'Docs/guide.txt').click({ button: 'right' })
    await menu.waitFor(WAIT)
    await page.getByRole('menuitem', { name: 'Sync' }).click()
    const ask = page.getByRole('dialog', { name: 'Force Sync' })
    await ask.waitFor(WAIT)
    await shoot(page, 'sync-asks')
    await ask.getByRole('button', { name: 'Cancel' }).click()
    assert.equal(await iconOf(page, 'Docs/guide.txt'), 'Checked out by you - editable')

    writeFileSync(file, 'Second version, edited here.\n')
    await page.getByTestId('pending-pill').filter({ hasText: '1' }).waitFor(WAIT)
    await page.getByRole('tab', { name: /Pending/ }).click()
    const fallback = page.getByRole('article', { name: 'Changelist Default' })
    await fallback.getByTitle('Docs/guide.txt').waitFor(WAIT)
    assert.match(await fallback.getByTitle('Docs/guide.txt').textContent(), /edit/)
    await page.getByRole('button', { name: 'New Changelist' }).click()
    await page.getByLabel('Changelist name').fill('Later')
    await page.getByLabel('Changelist description').fill('Parked for the next pass')
    await page.getByRole('button', { name: 'Create', exact: true }).click()
    await page.getByRole('article', { name: 'Changelist Later' }).waitFor(WAIT)
    await shoot(page, 'pending')

    await fallback.getByRole('button', { name: 'Select all in this changelist' }).click()
    await fallback.getByLabel('Commit message').fill('Guide: second version')
    await fallback.getByRole('button', { name: 'Checkin Selected' }).click()
    // The result shows where the check-in was pressed.
    await page.getByText('1 file checked in.').waitFor(WAIT)
    await page.getByText('No pending changes. Check out or add files.').waitFor(WAIT)
    await page.getByRole('tab', { name: 'Files' }).click()
    assert.equal(await topOf(folderRow(page, 'Docs')), docsTop, 'the result banner moved the rows')
    // Back from the pending changes, the folder is open as it was left.
    await row(page, 'Docs/guide.txt').getByText('tracked').waitFor(WAIT)
    assert.equal(await folderRow(page, 'Docs').getByRole('button', { name: 'Collapse' }).count(), 1)
    assert.equal(await iconOf(page, 'Docs/guide.txt'), 'Synced - tracked, read-only')
    await shoot(page, 'checked-in')
  })

  test('a second client\'s commit shows as pending sync, and Sync brings it', async () => {
    await world.control({ op: 'put_file', repository_id: repoId, path: 'Docs/from-artist.txt', content: 'By the artist.\n', author: 'artist' })
    await page.getByRole('button', { name: 'Status' }).click()
    const badge = page.getByTestId('sync-badge')
    await badge.waitFor(WAIT)
    assert.equal(await badge.textContent(), '1')
    assert.equal(await page.getByRole('button', { name: /Sync/ }).first().getAttribute('title'), 'Sync (1 file available)')
    await shoot(page, 'pending-sync')
    await page.getByRole('button', { name: /^Sync/ }).first().click()
    await page.getByText('Sync complete: 1 file updated').waitFor(WAIT)
    assert.equal(await topOf(folderRow(page, 'Docs')), docsTop, 'the notice moved the rows')
    await shoot(page, 'sync-notice')
    assert.equal(readFileSync(join(folder, 'Docs', 'from-artist.txt'), 'utf8'), 'By the artist.\n')
    await row(page, 'Docs/from-artist.txt').waitFor(WAIT)
  })

  test('an upload cancelled halfway says so, and the file checks in on the next try', async () => {
    mkdirSync(join(folder, 'Media'))
    writeFileSync(join(folder, 'Media', 'intro.mov'), randomBytes(48 * 1024 * 1024))
    await folderRow(page, 'Media').waitFor(WAIT)
    await expand(page, 'Media')
    await row(page, 'Media/intro.mov').click()
    await selectionButton(page, 'Add').click()
    await row(page, 'Media/intro.mov').getByText('checked out').waitFor(WAIT)

    // Each chunk waits, so the upload is still running when it is cancelled:
    // it lasts several seconds, also while a busy machine takes the pictures
    // first. The cancel itself waits for the chunks on their way.
    await world.control({ op: 'fault', method: 'PUT', path_pattern: '/api/files/{repo}/chunks/{hash}', kind: 'delay', delay_ms: 2000 })
    await checkInSelection(page, 'Intro movie')
    const upload = page.getByRole('dialog', { name: 'Upload' })
    await upload.getByText(/^File \d+\/\d+: /).waitFor(WAIT)
    await shoot(page, 'uploading')
    await upload.getByRole('button', { name: 'Cancel Upload' }).click()
    await page.getByText('Upload cancelled by user.').waitFor(WAIT)
    await upload.waitFor({ state: 'detached', ...WAIT })
    await shoot(page, 'upload-cancelled')

    // A failed check-in keeps the selection.
    await world.control({ op: 'clear_faults' })
    await checkInSelection(page, 'Intro movie')
    await page.getByText('1 file checked in.').waitFor(WAIT)
    await row(page, 'Media/intro.mov').getByText('tracked').waitFor(WAIT)
    assert.equal(existsSync(join(folder, 'Media', 'intro.mov')), true)
  })

  test('a workspace whose folder vanished shows the missing-folder view, and its tab closes without deleting', async () => {
    const moved = `${folder}-moved`
    renameSync(folder, moved)
    await page.getByRole('tab', { name: 'History' }).click()
    await page.getByRole('tab', { name: 'Files' }).click()
    await page.getByText('Dossier du workspace introuvable').waitFor(WAIT)
    await shoot(page, 'missing-folder')
    await page.getByRole('button', { name: "Retirer l'onglet" }).click()
    await page.getByText('No repository selected').waitFor(WAIT)
    assert.equal(existsSync(join(moved, 'Docs', 'guide.txt')), true)
  })
})

describe('a repository of thousands of files', () => {
  let world
  let page
  before(async () => {
    world = await startWorld({ serverArgs: ['--files', '3000', '--folders', '1'] })
    page = await world.openPage()
    await signIn(world, page)
  })
  after(async () => world?.stop())

  test('keeps only the rows in view plus the overscan in the page while scrolling', async () => {
    await clone(world, page, 'generated', { download: false })
    await folderRow(page, 'Content').waitFor(WAIT)
    await expand(page, 'Content')
    await expand(page, 'Folder0000')
    await row(page, 'Content/Folder0000/Asset000000.uasset').waitFor(WAIT)
    const scroller = page.getByTestId('file-scroller')
    const height = await scroller.evaluate((e) => e.clientHeight)
    const limit = Math.ceil(height / ROW_HEIGHT) + 1 + 2 * OVERSCAN
    assert.equal(await page.getByRole('grid', { name: 'File list' }).getAttribute('aria-rowcount'), '3002')
    for (const index of [0, 700, 1500, 2990]) {
      await scroller.evaluate((e, top) => (e.scrollTop = top), (index + 2) * ROW_HEIGHT)
      const path = `Content/Folder0000/Asset${String(index).padStart(6, '0')}.uasset`
      await row(page, path).waitFor(WAIT)
      const drawn = await page.getByTestId('file-row').count()
      assert.ok(drawn <= limit, `${drawn} rows drawn at row ${index}, at most ${limit} expected`)
    }
    await shoot(page, 'thousands')
  })

  test('tabs of two accounts carry each account\'s colour and name', async () => {
    const accounts = page.getByRole('region', { name: 'Accounts' })
    await accounts.getByRole('button', { name: 'Add account' }).click()
    const form = page.getByRole('dialog', { name: 'Add account' })
    await form.getByLabel('Server address').fill(`127.0.0.1:${new URL(world.server.base_url).port}`)
    await form.getByLabel('Username').fill('artist')
    await form.getByLabel('Password').fill('artist-password')
    await form.getByRole('button', { name: 'Sign in' }).click()
    await accounts.locator('[aria-current="true"]').and(page.getByTitle(/^artist @/)).waitFor(WAIT)

    // The artist has no tab of their own yet: the demo account's tab stays at
    // hand, none is active, and the view says how to go on.
    await page.getByRole('heading', { name: 'No repository selected' }).waitFor(WAIT)
    await page.getByRole('tab', { name: /generated/ }).waitFor(WAIT)
    assert.equal(await page.getByRole('tab', { name: /generated/ }).getAttribute('aria-selected'), 'false')
    await shoot(page, 'other-account-tabs')

    await page.getByRole('button', { name: 'Open repository', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: 'Open Repository' })
    // The demo account's tab of it is not the artist's: a plain clone.
    const card = dialog.getByRole('listitem', { name: 'generated' })
    await card.getByLabel('Workspace name').fill('  Artist copy  ')
    await dialog.getByLabel('Download files after clone').uncheck()
    await world.queueDialogAnswer('folder', join(world.home, 'projects'))
    await card.getByRole('button', { name: 'Clone', exact: true }).click()
    await page.getByRole('tab', { name: /Artist copy/ }).waitFor(WAIT)
    const dots = page.getByRole('tablist', { name: 'Repositories' }).getByTestId('account-dot')
    await dots.nth(1).waitFor(WAIT)
    const titles = await dots.evaluateAll((all) => all.map((d) => d.getAttribute('title')))
    assert.deepEqual(titles, [`demo @ ${world.server.base_url}`, `artist @ ${world.server.base_url}`])
    assert.equal(existsSync(join(world.home, 'projects', 'Artist copy', '.quarvell')), true)
    await page.getByTestId('file-count').and(page.getByText('3,000 files')).waitFor(WAIT)
    await shoot(page, 'two-accounts')
  })
})

// A stand-in engine: the folders an engine install has, its version file, and
// a build script that prints a few lines and then, as the files next to it
// say, waits (so that it can be stopped), fails or succeeds.
function fakeEngine(root) {
  const scripts = join(root, 'Engine', 'Build', 'BatchFiles', 'Linux')
  mkdirSync(scripts, { recursive: true })
  mkdirSync(join(root, 'Engine', 'Binaries', 'Linux'), { recursive: true })
  writeFileSync(
    join(root, 'Engine', 'Build', 'Build.version'),
    JSON.stringify({ MajorVersion: 5, MinorVersion: 4, PatchVersion: 2, Changelist: 0, BranchName: '++UE5+Release-5.4' }),
  )
  const build = join(scripts, 'Build.sh')
  writeFileSync(
    build,
    [
      '#!/bin/sh',
      'here=$(dirname "$0")',
      'echo "Building $1 for $2 $3"',
      'echo "[1/2] Compile Game.cpp"',
      'echo "Game.cpp(3): warning C4996: FOldThing is deprecated"',
      'if [ -f "$here/slow" ]; then echo "[2/2] Link ShooterEditor (this takes a while)"; sleep 60; fi',
      'if [ -f "$here/fail" ]; then echo "Game.cpp(7): error C2065: Health: undeclared identifier" >&2; echo "Build failed"; exit 3; fi',
      'echo "[2/2] Link ShooterEditor"',
      'echo "Build succeeded"',
      '',
    ].join('\n'),
  )
  chmodSync(build, 0o755)
  return { root, scripts }
}

describe('an engine project', () => {
  let world
  let page
  let folder
  let engine
  before(async () => {
    world = await startWorld()
    const repoId = (await world.control({ op: 'add_repository', name: 'Shooter' })).id
    const uproject = { FileVersion: 3, EngineAssociation: '5.4', Modules: [{ Name: 'Shooter', Type: 'Runtime', LoadingPhase: 'Default' }] }
    await world.control({ op: 'put_file', repository_id: repoId, path: 'Shooter.uproject', content: JSON.stringify(uproject, null, 2) })
    await world.control({ op: 'put_file', repository_id: repoId, path: 'Source/Shooter/Game.cpp', content: 'int health = 100;\n' })
    engine = fakeEngine(join(world.home, 'engines', 'UE_5.4'))
    page = await world.openPage()
    await signIn(world, page)
    folder = await clone(world, page, 'Shooter')
  })
  after(async () => world?.stop())

  const tools = () => page.getByRole('group', { name: 'Unreal Engine tools' })
  const log = () => page.getByRole('log', { name: 'Build log' })

  test('Compile asks for the engine folder first, then shows the build script\'s lines, and Stop ends it', async () => {
    await tools().waitFor(WAIT)
    await world.queueDialogAnswer('folder', engine.root)
    await tools().getByRole('button', { name: 'Compile' }).click()
    await tools().getByRole('button', { name: /Package/ }).and(page.locator(':enabled')).waitFor(WAIT)

    writeFileSync(join(engine.scripts, 'slow'), '')
    await tools().getByRole('button', { name: 'Compile' }).click()
    await log().getByText('[2/2] Link ShooterEditor (this takes a while)').waitFor(WAIT)
    const lines = await log().locator('[data-kind]').evaluateAll((rows) => rows.map((r) => [r.textContent, r.getAttribute('data-kind')]))
    assert.deepEqual(lines, [
      ['Building ShooterEditor for Linux Development', 'plain'],
      ['[1/2] Compile Game.cpp', 'plain'],
      ['Game.cpp(3): warning C4996: FOldThing is deprecated', 'warning'],
      ['[2/2] Link ShooterEditor (this takes a while)', 'plain'],
    ])
    await page.getByRole('region', { name: 'Build Output' }).getByText('Running...').waitFor(WAIT)
    await shoot(page, 'build-running')

    await tools().getByRole('button', { name: 'Stop' }).click()
    await log().getByText('--- Build cancelled ---').waitFor(WAIT)
    await page.getByRole('status', { name: 'Build result' }).getByText('Build cancelled').waitFor(WAIT)
    assert.equal(await tools().getByRole('button', { name: /Stop/ }).count(), 0)
    assert.ok((await log().textContent()).includes('--- Stop requested ---'))
    await shoot(page, 'build-stopped')
    rmSync(join(engine.scripts, 'slow'))
  })

  test('checking in a code file compiles first: a failed compile blocks it, a clean one lets it through', async () => {
    await folderRow(page, 'Source').waitFor(WAIT)
    await expand(page, 'Source')
    await expand(page, 'Shooter')
    await row(page, 'Source/Shooter/Game.cpp').click()
    await selectionButton(page, 'Checkout').click()
    await row(page, 'Source/Shooter/Game.cpp').getByText('checked out').waitFor(WAIT)
    // The check-out ends (and lets go of its selection) after its refresh:
    // a click on the row before that would only unselect it.
    await page.getByRole('toolbar', { name: 'Selection' }).waitFor({ state: 'detached', ...WAIT })
    writeFileSync(join(folder, 'Source', 'Shooter', 'Game.cpp'), 'int health = 150;\n')
    await page.getByTestId('pending-pill').filter({ hasText: '1' }).waitFor(WAIT)

    writeFileSync(join(engine.scripts, 'fail'), '')
    await row(page, 'Source/Shooter/Game.cpp').click()
    await checkInSelection(page, 'More health')
    await page.getByText('Compilation failed - checkin blocked. Fix errors and try again.').waitFor(WAIT)
    assert.equal(await log().locator('[data-kind]').first().textContent(), '--- Compiling before checkin... ---')
    assert.equal(await log().getByText('Game.cpp(7): error C2065: Health: undeclared identifier').getAttribute('data-kind'), 'error')
    await page.getByRole('alert', { name: 'Build result' }).getByText('Build failed (exit code 3)').waitFor(WAIT)
    await shoot(page, 'checkin-compile-failed')

    rmSync(join(engine.scripts, 'fail'))
    // The blocked check-in kept its selection and its message: pressed again, it goes.
    await selectionButton(page, 'Checkin').click()
    const dialog = page.getByRole('dialog', { name: 'Checkin Files' })
    assert.equal(await dialog.getByLabel('Commit message').inputValue(), 'More health')
    await dialog.getByRole('button', { name: 'Checkin' }).click()
    await page.getByText('1 file checked in.').waitFor(WAIT)
    await log().getByText('--- Compilation OK, proceeding with checkin... ---').waitFor(WAIT)
    assert.equal(await log().getByText('Build succeeded').getAttribute('data-kind'), 'success')
    await row(page, 'Source/Shooter/Game.cpp').getByText('tracked').waitFor(WAIT)
  })

  test('the engine tools stay on both tabs of two engine projects as the user switches between them', async () => {
    const arena = (await world.control({ op: 'add_repository', name: 'Arena' })).id
    const uproject = { FileVersion: 3, EngineAssociation: '5.4', Modules: [{ Name: 'Arena', Type: 'Runtime' }] }
    await world.control({ op: 'put_file', repository_id: arena, path: 'Arena.uproject', content: JSON.stringify(uproject, null, 2) })
    await world.control({ op: 'put_file', repository_id: arena, path: 'Source/Arena/Arena.cpp', content: 'int arena = 1;\n' })
    await clone(world, page, 'Arena')
    const tab = (name) => page.getByRole('tablist', { name: 'Repositories' }).getByRole('tab', { name: new RegExp(`^${name}`) })
    // Where the toolbar ends: the file list starts below it.
    const toolbarTop = async () => (await page.getByRole('grid', { name: 'File list' }).boundingBox()).y
    // What a C++ project with a known engine shows, in the bar and under "More actions".
    const shown = async (where) => {
      for (const name of [/Plugin/, 'Open Editor', 'Open Project Folder', 'Compile', 'Package'])
        await tools().getByRole('button', { name }).waitFor({ timeout: 15000 }).catch(() => assert.fail(`${String(name)} is gone ${where}`))
      await page.getByRole('button', { name: 'More actions' }).click()
      const menu = page.getByRole('menu')
      for (const name of ['Set Engine Path...', 'Generate Project Files'])
        assert.equal(await menu.getByRole('menuitem', { name }).count(), 1, `${name} in "More actions" ${where}`)
      await page.getByRole('button', { name: 'More actions' }).click()
      await menu.waitFor({ state: 'detached', ...WAIT })
    }
    await tab('Arena').and(page.locator('[aria-selected="true"]')).waitFor(WAIT)
    await shown('on the new tab')
    const top = await toolbarTop()
    for (const [name, where] of [['Shooter', 'after the switch to Shooter'], ['Arena', 'after the switch back to Arena'], ['Shooter', 'on Shooter again']]) {
      await tab(name).click()
      await tab(name).and(page.locator('[aria-selected="true"]')).waitFor(WAIT)
      await shown(where)
      assert.equal(await toolbarTop(), top, `the file list holds its place under the toolbar ${where}`)
    }
    await shoot(page, 'engine-tools-after-tab-switch')
  })
})
