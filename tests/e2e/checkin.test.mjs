// The check-in as the user meets it, in chromium through the browser shell
// against the service's test double: the pending message box holds still
// when the commit templates come after it, a check-in pressed just before
// another view is chosen still goes out with its whole message, two cards
// pressed a moment apart start one check-in, and a check-in under way when
// the workspace screen is left is shown again on return. Keys are typed as
// key events, so a press waits for them as it does in the window. Pictures
// of the check-in dialog and the pending cards in both themes go to
// <build>/test-artifacts/e2e-checkin. A second world holds two workspaces of
// one code file: a check-in waiting for its compile commits its own
// workspace whichever is shown when the compile ends, a message typed in a
// pending card outlives a check-in refused for another tab shown, and a tab
// closed while its check-in waits for the compile asks first and, opened
// again, says nothing was checked in.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { existsSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { artefactDir, cloneRepository, FAKE_ENGINE_GUID, installFakeEngine, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = artefactDir('e2e-checkin')
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)
const FILES = ['Content/Door.uasset', 'Content/Lamp.uasset', 'Config/Game.ini', 'Notes.txt']

const row = (page, path) => page.locator(`[data-testid="file-row"][data-path="${path}"]`)
const selectionButton = (page, name) => page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name, exact: true })
const card = (page, name) => page.getByRole('article', { name: `Changelist ${name}` })
const view = (page, name) => page.getByRole('tablist', { name: 'Views' }).getByRole('tab', { name: new RegExp(`^${name}`) })

// The commits of the repository, newest first, as the page's own call gives them.
const history = (page) =>
  page.evaluate(async () => window.__QUARVELL__.invoke_command('get_repository_history', JSON.stringify({ limit: 50, offset: 0 })))
// The commits of the workspace of tab `name`, newest first.
const historyOf = (page, name) =>
  page.evaluate(async (tab) => {
    const shell = window.__QUARVELL__
    const open = await shell.invoke_command('get_open_tabs', '{}')
    const found = open.tabs.find((t) => (t.workspace_name || t.name) === tab)
    return shell.invoke_command('get_repository_history', JSON.stringify({ limit: 50, offset: 0, workspaceId: found.workspace_id }))
  }, name)

describe('checking in', () => {
  let world
  let page
  let folder
  before(async () => {
    world = await startWorld()
    const repo = (await world.control({ op: 'add_repository', name: 'Game' })).id
    for (const path of FILES) await world.control({ op: 'put_file', repository_id: repo, path, content: `${path}\n` })
    page = await world.openPage()
    await signIn(world, page)
    folder = await cloneRepository(world, page, 'Game')
    await page.getByRole('tab', { name: /Game/ }).waitFor(WAIT)
    // Every file checked out: each test checks some of them in.
    await page.getByRole('checkbox', { name: 'Select all' }).click()
    await selectionButton(page, 'Checkout').click()
    await page.getByText('4 locked').waitFor(WAIT)
    await page.getByRole('checkbox', { name: 'Select all' }).click()
  })
  after(async () => world?.stop())

  test('the pending message box holds still when the commit templates come after it', async () => {
    // The templates come well after the cards, as from a busy server.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/templates', kind: 'delay', delay_ms: 400, times: 1 })
    // Measured at every change of the page, before it is drawn: no place of the box goes unseen.
    await page.evaluate(() => {
      const seen = { tops: [], templates: false }
      window.messageBox = seen
      seen.observer = new MutationObserver(() => {
        const box = document.querySelector('article[aria-label="Changelist Default"] textarea[aria-label="Commit message"]')
        if (box === null) return
        seen.tops.push(box.getBoundingClientRect().top)
        if (document.querySelector('select[aria-label="Template"]') !== null) seen.templates = true
      })
      seen.observer.observe(document.body, { subtree: true, childList: true, attributes: true })
    })
    await view(page, 'Pending').click()
    await card(page, 'Default').getByLabel('Template').waitFor(WAIT)
    const seen = await page.evaluate(() => {
      const { observer, tops, templates } = window.messageBox
      observer.disconnect()
      return { tops, templates }
    })
    assert.ok(seen.templates, 'the templates came')
    assert.ok(seen.tops.length > 1, 'the box was seen before the templates')
    assert.deepEqual([...new Set(seen.tops)], [seen.tops[0]], 'the box stayed where it was first shown')
    await shoot(page, 'pending-templates')
  })

  test('a check-in pressed just before another view is chosen goes out with its whole message', async () => {
    const pending = card(page, 'Default')
    await pending.locator(`li[title="${FILES[0]}"]`).click()
    await pending.getByLabel('Commit message').click()
    await page.keyboard.type('Door opens both ways')
    // Right after the press, another view is shown.
    await pending.getByRole('button', { name: 'Checkin Selected' }).click()
    await view(page, 'Files').click()
    await page.getByText('1 file checked in.').waitFor(WAIT)
    const commit = (await history(page)).find((h) => h.files.some((f) => f.path === FILES[0]) && h.files.length === 1)
    assert.equal(commit?.message, 'Door opens both ways')
  })

  test('two cards pressed a moment apart start one check-in, and the second says why it sent nothing', async () => {
    await view(page, 'Pending').click()
    await page.getByRole('button', { name: 'New Changelist' }).click()
    await page.getByLabel('Changelist name').fill('Later')
    await page.getByRole('button', { name: 'Create', exact: true }).click()
    const first = card(page, 'Default')
    const second = card(page, 'Later')
    await second.waitFor(WAIT)
    await first.locator(`li[title="${FILES[1]}"]`).click()
    await first.getByRole('button', { name: 'Move to...' }).click()
    await first.getByRole('menuitem', { name: 'Later' }).click()
    await second.locator(`li[title="${FILES[1]}"]`).waitFor(WAIT)
    await first.locator(`li[title="${FILES[2]}"]`).click()
    await second.locator(`li[title="${FILES[1]}"]`).click({ modifiers: ['Control'] })
    await first.getByText(/^1 of \d+ files selected$/).waitFor(WAIT)
    await second.getByText('1 of 1 file selected').waitFor(WAIT)
    await first.getByLabel('Commit message').click()
    await page.keyboard.type('Config tuned')
    await second.getByLabel('Commit message').click()
    await page.keyboard.type('Lamp brighter')
    const before = (await history(page)).length
    // The refusal lasts until the running check-in ends, which may be within a
    // frame of it: looked for at every change of the page, not by polling.
    await page.evaluate(() => {
      const seen = { refused: false }
      window.secondPress = seen
      seen.observer = new MutationObserver(() => {
        if (document.body.textContent?.includes('A check-in of this workspace is already running.')) seen.refused = true
      })
      seen.observer.observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    // The first check-in's commit is slow, so that the second press surely comes while it runs.
    await world.control({ op: 'fault', method: 'POST', path_pattern: '/api/files/{repo}/commit', kind: 'delay', delay_ms: 1500, times: 1 })
    await first.getByRole('button', { name: 'Checkin Selected' }).click()
    await page.waitForTimeout(277)
    // The first check-in's dialog covers the page by now: the second press (one
    // made before that dialog is drawn) stands here as the button's click.
    await second.getByRole('button', { name: 'Checkin Selected' }).dispatchEvent('click')
    await page.waitForFunction(() => window.secondPress.refused, null, WAIT)
    await page.evaluate(() => window.secondPress.observer.disconnect())
    // The first check-in's own end, once its slow commit is answered.
    await page.waitForFunction(() => document.body.textContent?.includes('1 file checked in.'), null, WAIT)
    for (let tries = 0; tries < 50 && (await history(page)).length === before; tries += 1) await page.waitForTimeout(100)
    const now = await history(page)
    const commits = now.slice(0, now.length - before)
    assert.deepEqual(
      commits.map((h) => [h.message, h.files.map((f) => f.path)]),
      [['Config tuned', [FILES[2]]]],
    )
    // The second card keeps its file and its message for another press.
    assert.equal(await second.getByLabel('Commit message').inputValue(), 'Lamp brighter')
    await second.locator(`li[title="${FILES[1]}"]`).waitFor(WAIT)
    await shoot(page, 'pending-second-refused')
  })

  test('a check-in under way when the workspace screen is left is shown again on return, and ends there', async () => {
    await view(page, 'Files').click()
    writeFileSync(join(folder, 'Intro.mov'), randomBytes(8 * 1024 * 1024))
    const file = row(page, 'Intro.mov')
    await file.waitFor(WAIT)
    await file.click()
    await selectionButton(page, 'Add').click()
    await file.getByText('checked out').waitFor(WAIT)
    // Each chunk waits: the upload lasts over the visit elsewhere, also on a busy machine.
    await world.control({ op: 'fault', method: 'PUT', path_pattern: '/api/files/{repo}/chunks/{hash}', kind: 'delay', delay_ms: 12000 })
    await selectionButton(page, 'Checkin').click()
    const dialog = page.getByRole('dialog', { name: 'Checkin Files' })
    await dialog.getByLabel('Commit message').click()
    await page.keyboard.type('Intro movie')
    await shoot(page, 'checkin-dialog')
    await dialog.getByRole('button', { name: 'Checkin' }).click()
    const upload = page.getByRole('dialog', { name: 'Upload' })
    await upload.waitFor(WAIT)

    // The dialog covers the page: the way to another screen meanwhile (the
    // keyboard, a link the dialog leaves out) stands here as the link's click.
    const nav = page.getByRole('navigation', { name: 'Main' })
    await nav.getByRole('link', { name: 'Production' }).dispatchEvent('click')
    await upload.waitFor({ state: 'detached', ...WAIT })
    await page.getByLabel('Repository', { exact: true }).waitFor(WAIT)
    await nav.getByRole('link', { name: 'Workspace' }).click()
    await upload.waitFor(WAIT)
    assert.equal(await page.getByRole('tab', { name: /Game/ }).locator('.animate-spin').count(), 1, "the tab's spinner")
    await world.control({ op: 'clear_faults' })
    await page.getByText('1 file checked in.').waitFor({ timeout: 60000 })
    await upload.waitFor({ state: 'detached', ...WAIT })
    await row(page, 'Intro.mov').getByText('tracked').waitFor(WAIT)
  })
})

describe('two workspaces of one code file', () => {
  const CODE = 'Source/Game/Game.cpp'
  let world
  let page
  const folders = {}
  let hold
  const tab = (name) => page.getByRole('tablist', { name: 'Repositories' }).getByRole('tab', { name: new RegExp(`^${name}`) })
  const shownTab = (name) => tab(name).and(page.locator('[aria-selected="true"]'))
  const log = () => page.getByRole('log', { name: 'Build log' })
  const expand = async (name) => {
    const folder = page.getByTestId('file-row').filter({ hasText: new RegExp(`^${name}\\(`) })
    await folder.waitFor(WAIT)
    // Already open when the tab shown again kept it so.
    const button = folder.getByRole('button', { name: 'Expand' })
    if ((await button.count()) > 0) await button.click()
  }
  // The file of tab `name` checked out and edited there.
  const editOn = async (name, path, content) => {
    await tab(name).click()
    await shownTab(name).waitFor(WAIT)
    for (const folder of path.split('/').slice(0, -1)) await expand(folder)
    await row(page, path).click()
    await selectionButton(page, 'Checkout').click()
    await row(page, path).getByText('checked out').waitFor(WAIT)
    await page.getByRole('toolbar', { name: 'Selection' }).waitFor({ state: 'detached', ...WAIT })
    writeFileSync(join(folders[name], path), content)
  }

  // The code file checked in from the Files view with `message`: the check-in waits for its compile, held by `hold`.
  const checkInHeldByCompile = async (message) => {
    writeFileSync(hold, '')
    await row(page, CODE).click()
    await selectionButton(page, 'Checkin').click()
    const dialog = page.getByRole('dialog', { name: 'Checkin Files' })
    await dialog.getByLabel('Commit message').click()
    await page.keyboard.type(message)
    await dialog.getByRole('button', { name: 'Checkin' }).click()
    await log().getByText('--- Compiling before checkin... ---').waitFor(WAIT)
  }

  before(async () => {
    world = await startWorld()
    // The compile waits while the file `hold` is there (30 s at most).
    const engine = installFakeEngine(world, (root) => [`i=0; while [ -f "${root}/hold" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done`])
    hold = join(engine, 'hold')
    const game = (await world.control({ op: 'add_repository', name: 'Game' })).id
    const uproject = { FileVersion: 3, EngineAssociation: FAKE_ENGINE_GUID, Modules: [{ Name: 'Game', Type: 'Runtime' }] }
    await world.control({ op: 'put_file', repository_id: game, path: 'Game.uproject', content: JSON.stringify(uproject, null, 2) })
    await world.control({ op: 'put_file', repository_id: game, path: CODE, content: 'int health = 100;\n' })
    await world.control({ op: 'put_file', repository_id: game, path: 'Notes.txt', content: 'notes\n' })
    const beta = (await world.control({ op: 'add_repository', name: 'Beta' })).id
    await world.control({ op: 'put_file', repository_id: beta, path: CODE, content: 'int beta = 1;\n' })
    page = await world.openPage()
    await signIn(world, page)
    folders.Game = await cloneRepository(world, page, 'Game')
    // The first open compiles the cloned project.
    await page.getByRole('status', { name: 'Build result' }).waitFor(WAIT)
    folders.Beta = await cloneRepository(world, page, 'Beta')
    await shownTab('Beta').waitFor(WAIT)
    await editOn('Beta', CODE, 'int beta = 2; // not meant to be sent\n')
    await editOn('Game', CODE, 'int health = 150;\n')
    await editOn('Game', 'Notes.txt', 'notes, edited\n')
  })
  after(async () => {
    if (hold !== undefined && existsSync(hold)) rmSync(hold)
    await world?.stop()
  })

  test('a check-in waiting for its compile commits its own workspace when the screen is left and another tab shown', async () => {
    const before = { Game: (await historyOf(page, 'Game')).length, Beta: (await historyOf(page, 'Beta')).length }
    await checkInHeldByCompile('Game code change')

    const nav = page.getByRole('navigation', { name: 'Main' })
    await nav.getByRole('link', { name: 'Production' }).click()
    await page.getByLabel('Repository', { exact: true }).waitFor(WAIT)
    await nav.getByRole('link', { name: 'Workspace' }).click()
    // Shown again, the console says the check-in waits for its compile.
    await log().getByText('--- Compiling before checkin... ---').waitFor(WAIT)
    await page.getByRole('region', { name: 'Build Output' }).getByText('Running...').waitFor(WAIT)
    await tab('Beta').click()
    await shownTab('Beta').waitFor(WAIT)
    rmSync(hold)

    await log().getByText('--- Compilation OK, proceeding with checkin... ---').waitFor({ timeout: 60000 })
    let game = await historyOf(page, 'Game')
    for (let tries = 0; tries < 150 && game.length === before.Game; tries++) {
      await page.waitForTimeout(200)
      game = await historyOf(page, 'Game')
    }
    const beta = await historyOf(page, 'Beta')
    assert.deepEqual(
      game.slice(0, game.length - before.Game).map((h) => [h.message, h.files.map((f) => f.path)]),
      [['Game code change', [CODE]]],
    )
    assert.equal(beta.length, before.Beta, 'nothing was committed on Beta')
    assert.equal(await page.getByText(/no longer the current one/).count(), 0)
    await tab('Game').click()
    await page.getByText('1 file checked in.').waitFor(WAIT)
  })

  test('a message typed in a pending card is there again after another tab is shown, and after a visit to Files', async () => {
    await shownTab('Game').waitFor(WAIT)
    await view(page, 'Pending').click()
    const pending = card(page, 'Default')
    await pending.locator('li[title="Notes.txt"]').click()
    await pending.getByLabel('Commit message').click()
    await page.keyboard.type('Notes reworded')
    await tab('Beta').click()
    await shownTab('Beta').waitFor(WAIT)
    await tab('Game').click()
    await shownTab('Game').waitFor(WAIT)
    assert.equal(await card(page, 'Default').getByLabel('Commit message').inputValue(), 'Notes reworded')
    await view(page, 'Files').click()
    await view(page, 'Pending').click()
    assert.equal(await card(page, 'Default').getByLabel('Commit message').inputValue(), 'Notes reworded')
  })

  test('closing a tab while its check-in waits for the compile asks and says the check-in is called off; the tab opened again says nothing was checked in', async () => {
    await shownTab('Game').waitFor(WAIT)
    await view(page, 'Files').click()
    await editOn('Game', CODE, 'int health = 175;\n')
    const before = (await historyOf(page, 'Game')).length
    await checkInHeldByCompile('Game code, tab closed')

    // The shell's yes/no question: its text kept by the page, its answer queued.
    await page.evaluate(() => {
      const ask = window.confirm
      window.__asked = []
      window.confirm = (message) => {
        window.__asked.push(String(message))
        return ask(message)
      }
    })
    await world.queueDialogAnswer('ask', true)
    await page.getByRole('button', { name: 'Close Game' }).click()
    const close = page.getByRole('dialog', { name: 'Close workspace' })
    await close.waitFor(WAIT)
    const asked = await page.evaluate(() => window.__asked)
    assert.equal(asked.length, 1, 'the close asked about the check-in held by the compile')
    assert.match(asked[0], /^Game has a check-in waiting for its compile\. Closing the tab calls the check-in off: nothing will be checked in/)
    await shoot(page, 'close-while-compiling')
    await close.getByRole('button', { name: 'Keep files' }).click()
    await tab('Game').waitFor({ state: 'detached', ...WAIT })
    await shownTab('Beta').waitFor(WAIT)
    rmSync(hold)

    // Told on the tab opened again, once the compile it waited for has ended.
    await world.queueDialogAnswer('folder', folders.Game)
    await page.getByRole('button', { name: 'Open repository' }).click()
    await page.getByRole('button', { name: 'Open Local Repository...' }).click()
    await shownTab('Game').waitFor(WAIT)
    await page.getByText('Nothing was checked in from Game: its tab was closed while the check-in waited for its compile. Check in again.').waitFor({ timeout: 60000 })
    await shoot(page, 'reopened-after-close-while-compiling')
    const game = await historyOf(page, 'Game')
    assert.equal(game.length, before, 'nothing was committed')
    assert.equal(await page.getByRole('dialog', { name: 'Upload' }).count(), 0)
  })
})

