// Precompiled editor binaries on the workspace screen, driven in chromium
// through the browser shell against the service's test double: a cloned C++
// project and later code syncs install the binaries a programmer published
// (with the install's progress in the console), a sync with none published
// for the new code regenerates the project files and compiles, binaries that
// wait for the editor to close keep a banner with Retry, and a publish after
// a check-in that fails says so. The stand-in engine is shell scripts in the
// engine's Linux layout. Pictures go to <build>/test-artifacts/e2e-binaries.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { artefactDir, cloneRepository, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = artefactDir('e2e-binaries')
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

// Resolves once `check` holds (polled), or fails after 30 s.
async function until(check, what) {
  const deadline = Date.now() + WAIT.timeout
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((done) => setTimeout(done, 100))
  }
}

const MODULES = JSON.stringify({ BuildId: 'b1', Modules: { Game: 'libUnrealEditor-Game.so' } })

// The set "programmer" publishes for the newest code commit.
const binaries = (version) => [
  { path: 'Binaries/Linux/UnrealEditor.modules', content: MODULES },
  { path: 'Binaries/Linux/libUnrealEditor-Game.so', content: `module ${version}` },
  { path: 'Binaries/Linux/GameEditor.target', content: `{"version":"${version}"}` },
]

// A stand-in engine: the folders an engine install has, project-file and
// build scripts that print a few lines, and an editor that runs until a file
// named `close-editor` appears beside the engine.
function fakeEngine(root) {
  const scripts = join(root, 'Engine', 'Build', 'BatchFiles', 'Linux')
  const editorFolder = join(root, 'Engine', 'Binaries', 'Linux')
  mkdirSync(scripts, { recursive: true })
  mkdirSync(editorFolder, { recursive: true })
  writeFileSync(join(root, 'Engine', 'Build', 'Build.version'), JSON.stringify({ MajorVersion: 5, MinorVersion: 3 }))
  const script = (path, lines) => {
    writeFileSync(path, ['#!/bin/sh', ...lines, ''].join('\n'))
    chmodSync(path, 0o755)
  }
  script(join(scripts, 'GenerateProjectFiles.sh'), ['echo "Generating project files for $2"', 'echo "Project files written"'])
  script(join(scripts, 'Build.sh'), ['echo "Building $1 for $2 $3"', 'echo "[1/1] Compile Game.cpp"', 'echo "Build succeeded"'])
  script(join(editorFolder, 'UnrealEditor'), [`while [ ! -f '${join(root, 'close-editor')}' ]; do sleep 0.2; done`])
  return root
}

describe('precompiled editor binaries', () => {
  let world
  let page
  let repo
  let folder
  let engine
  const log = () => page.getByRole('log', { name: 'Build log' })
  const buildBanner = () => page.getByRole('status', { name: 'Build result' })
  const module = () => readFileSync(join(folder, 'Binaries', 'Linux', 'libUnrealEditor-Game.so'), 'utf8')
  const commitCode = (content) =>
    world.control({ op: 'put_file', repository_id: repo, path: 'Source/Game/Game.cpp', content, author: 'programmer' })
  const publishBinaries = (version) =>
    world.control({ op: 'publish_binaries', repository_id: repo, platform: 'Linux', engine_version: '5.3', files: binaries(version) })
  // The Sync button, whatever count its badge shows (the workspace's poll may have seen the new files).
  const sync = () => page.getByRole('button', { name: /^Sync(?: ?[\d,+]+)?$/ }).click()

  before(async () => {
    world = await startWorld()
    repo = (await world.control({ op: 'add_repository', name: 'Game' })).id
    const uproject = { FileVersion: 3, EngineAssociation: '5.3', Modules: [{ Name: 'Game', Type: 'Runtime' }] }
    await world.control({ op: 'put_file', repository_id: repo, path: 'Game.uproject', content: JSON.stringify(uproject, null, 2), author: 'programmer' })
    await commitCode('int health = 100;\n')
    await publishBinaries('v1')
    engine = fakeEngine(join(world.home, 'engines', 'UE_5.3'))
    page = await world.openPage()
    await signIn(world, page)
  })
  after(async () => world?.stop())

  test('a cloned C++ project installs the published binaries instead of compiling', async () => {
    folder = await cloneRepository(world, page, 'Game')

    await buildBanner().getByText(/^Precompiled editor binaries [0-9a-f]{8} installed - compile skipped$/).waitFor(WAIT)
    assert.equal(module(), 'module v1')
    assert.equal(statSync(join(folder, 'Binaries', 'Linux', 'libUnrealEditor-Game.so')).mode & 0o777, 0o755)
    // The console opened when files came in; otherwise the banner opens it.
    if ((await log().count()) === 0) await buildBanner().getByRole('button', { name: 'Show output' }).click()
    await log().getByText(/^--- Precompiled editor binaries [0-9a-f]{8} - compile skipped ---$/).waitFor(WAIT)
    const lines = await log().locator('[data-kind]').allTextContents()
    assert.ok(lines.includes('--- Editor binaries install: installing (3 files) ---'), lines.join('\n'))
    assert.ok(!lines.some((l) => l.startsWith('Building')), 'nothing was compiled')
    await shoot(page, 'clone-installed')
  })

  test('a sync that brings newer code installs its binaries, with the progress in the console', async () => {
    await commitCode('int health = 120;\n')
    await publishBinaries('v2')
    // Each file arrives slowly, so the install can be seen under way.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/binaries/{repo}/file', kind: 'delay', delay_ms: 1500 })
    await sync()
    // One line each time the phase changes: checking and downloading take turns.
    await log().getByText('--- Editor binaries install: downloading (3 files) ---').first().waitFor(WAIT)
    await shoot(page, 'sync-install-progress')
    await until(() => module() === 'module v2', 'the new module')
    await log().getByText('--- Editor binaries install: installing (3 files) ---').last().waitFor(WAIT)
    await buildBanner().getByText(/^Precompiled editor binaries [0-9a-f]{8} installed - compile skipped$/).waitFor(WAIT)
    await shoot(page, 'sync-installed')
    await world.control({ op: 'clear_faults' })
  })

  test('with no binaries published for the new code the sync regenerates the project files and compiles', async () => {
    await commitCode('int health = 150;\n')
    await world.queueDialogAnswer('ask', true)
    await world.queueDialogAnswer('folder', engine)
    await sync()
    await buildBanner().getByText('Build succeeded').waitFor(WAIT)
    const lines = await log().locator('[data-kind]').allTextContents()
    assert.equal(lines[0], '--- Code files synced, regenerating project files... ---')
    for (const line of ['Generating project files for -project=' + join(folder, 'Game.uproject'), '--- Project files generated, compiling... ---', 'Building GameEditor for Linux Development', 'Build succeeded'])
      assert.ok(lines.includes(line), `${line}\n---\n${lines.join('\n')}`)
    assert.equal(module(), 'module v2')
    await shoot(page, 'sync-compiled')
  })

  test('binaries that wait for the editor keep a banner: Retry leaves it while the editor runs and installs once it is closed', async () => {
    const tools = page.getByRole('group', { name: 'Unreal Engine tools' })
    await tools.getByRole('button', { name: 'Open Editor' }).click()
    await tools.getByRole('button', { name: /Opening|Editor running/ }).waitFor(WAIT)
    await commitCode('int health = 175;\n')
    await publishBinaries('v4')
    await sync()
    const banner = page.getByRole('status', { name: 'Editor binaries' })
    await banner.getByText('Editor binaries ready - close Unreal Editor to apply').waitFor(WAIT)
    assert.equal(module(), 'module v2')
    await shoot(page, 'binaries-wait-for-editor')

    await banner.getByRole('button', { name: 'Retry' }).click()
    await banner.getByRole('button', { name: 'Retry' }).and(page.locator(':enabled')).waitFor(WAIT)
    assert.equal(await banner.count(), 1)
    assert.equal(module(), 'module v2')

    // The editor is closed: its process ends within a moment.
    writeFileSync(join(engine, 'close-editor'), '')
    await new Promise((done) => setTimeout(done, 1000))
    await banner.getByRole('button', { name: 'Retry' }).click()
    await page.getByText(/^Editor binaries [0-9a-f]{8} installed\.$/).waitFor(WAIT)
    await banner.waitFor({ state: 'detached', ...WAIT })
    assert.equal(module(), 'module v4')
    await shoot(page, 'binaries-applied')
  })

  test('a publish after a check-in of compiled code that fails says so, and the check-in stands', async () => {
    await world.control({ op: 'fault', method: 'POST', path_pattern: '/api/binaries/{repo}/publish', kind: 'status', status: 500 })
    const row = (path) => page.locator(`[data-testid="file-row"][data-path="${path}"]`)
    const folderRow = (name) => page.getByTestId('file-row').filter({ hasText: new RegExp(`^${name}\\(`) })
    if ((await row('Source/Game/Game.cpp').count()) === 0) {
      await folderRow('Source').getByRole('button', { name: 'Expand' }).click()
      await folderRow('Game').getByRole('button', { name: 'Expand' }).click()
    }
    await row('Source/Game/Game.cpp').click()
    const selection = (name) => page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name, exact: true })
    await selection('Checkout').click()
    await row('Source/Game/Game.cpp').getByText('checked out').waitFor(WAIT)
    writeFileSync(join(folder, 'Source', 'Game', 'Game.cpp'), 'int health = 200;\n')
    await page.getByTestId('pending-pill').filter({ hasText: '1' }).waitFor(WAIT)
    await row('Source/Game/Game.cpp').click()
    await selection('Checkin').click()
    const dialog = page.getByRole('dialog', { name: 'Checkin Files' })
    await dialog.getByLabel('Commit message').fill('More health')
    await dialog.getByRole('button', { name: 'Checkin' }).click()
    await page.getByText('Binaries upload failed: artists will compile locally for this commit').waitFor(WAIT)
    await row('Source/Game/Game.cpp').getByText('tracked').waitFor(WAIT)
    await shoot(page, 'publish-failed')
  })
})
