// Dialogs and questions of two workspaces, Alpha and Beta, each holding its
// own a.txt, driven in chromium through the browser shell against the
// service's test double: the keys stay in an open dialog (the tab bar behind
// it cannot be reached), each dialog and question acts on the tab it was
// opened for whichever tab is shown when it is answered, and Force Sync shows
// its look at the workspace at once. Pictures go to
// <build>/test-artifacts/e2e-dialogs.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { artefactDir, cloneRepository, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = artefactDir('e2e-dialogs')
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

const row = (page, path) => page.locator(`[data-testid="file-row"][data-path="${path}"]`)
// By its element, not its role: the tab bar is inert (out of the accessibility tree) behind a dialog.
const repositoryTab = (page, name) => page.locator('[data-testid="repository-tab"]', { hasText: name })
const read = (folder) => readFileSync(join(folder, 'a.txt'), 'utf8')
function edit(folder, text) {
  chmodSync(join(folder, 'a.txt'), 0o644)
  writeFileSync(join(folder, 'a.txt'), text)
}
async function until(check, what) {
  const end = Date.now() + WAIT.timeout
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

async function show(page, name) {
  await repositoryTab(page, name).click()
  await page.waitForFunction((n) => document.querySelector('[data-testid="repository-tab"][aria-selected="true"]')?.textContent.includes(n), name, WAIT)
}

describe('dialogs of two workspaces', () => {
  let world
  let page
  let alpha
  let beta
  before(async () => {
    world = await startWorld()
    for (const name of ['Alpha', 'Beta']) {
      const repo = (await world.control({ op: 'add_repository', name })).id
      for (const version of ['v1', 'v2']) await world.control({ op: 'put_file', repository_id: repo, path: 'a.txt', content: `${name} ${version}` })
    }
    page = await world.openPage()
    await signIn(world, page)
    alpha = await cloneRepository(world, page, 'Alpha')
    beta = await cloneRepository(world, page, 'Beta')
    assert.equal(read(alpha), 'Alpha v2')
    assert.equal(read(beta), 'Beta v2')
  })
  after(async () => world?.stop())

  test("the History dialog keeps the keys from the tab bar behind it, and its Get restores into its own tab's file", async () => {
    await show(page, 'Alpha')
    await row(page, 'a.txt').click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'History', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: 'History' })
    const oldest = dialog.locator('[aria-expanded]').last()
    await oldest.waitFor(WAIT)
    // A user tabbing round the dialog, as the keyboard allows.
    const reached = []
    for (let k = 0; k < 40; k++) {
      await page.keyboard.press(k < 20 ? 'Tab' : 'Shift+Tab')
      const where = await page.evaluate(() => {
        const at = document.activeElement
        return at?.closest('[role="tablist"][aria-label="Repositories"]') ? at.getAttribute('aria-label') || at.textContent : null
      })
      if (where !== null) reached.push(where)
    }
    assert.deepEqual(reached, [], 'the keys reached the tab bar behind the dialog')
    await shoot(page, 'history-dialog')

    await oldest.click()
    await dialog.getByRole('button', { name: /^Get r\d+ of a\.txt$/ }).click()
    await dialog.getByRole('status').getByText(/^r\d+ of a\.txt restored$/).waitFor(WAIT)
    assert.equal(read(alpha), 'Alpha v1')
    assert.equal(read(beta), 'Beta v2')
    await dialog.getByRole('button', { name: 'Close' }).click()
    await dialog.waitFor({ state: 'detached', ...WAIT })
  })

  test('Force Sync asks at once, over the tab it was pressed on, and syncs that tab', async () => {
    await show(page, 'Alpha')
    // Nothing selected: the question is about the whole workspace.
    if ((await row(page, 'a.txt').getAttribute('aria-selected')) === 'true') await row(page, 'a.txt').click()
    edit(alpha, 'Alpha edited here')
    // The server's list of changes takes seconds, as a large workspace's does.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/sync', kind: 'delay', delay_ms: 4000 })
    await page.getByRole('button', { name: 'More actions' }).click()
    await page.getByRole('menuitem', { name: /Force Sync/ }).click()
    const question = page.getByRole('dialog', { name: 'Force Sync' })
    // Shown while the workspace is still being looked at: its answer cannot be given yet.
    await question.getByText('Looking for local changes…').waitFor(WAIT)
    assert.equal(await question.getByRole('button', { name: 'Force Sync' }).isDisabled(), true)
    assert.match(await question.textContent(), /Workspace: Alpha/)
    await shoot(page, 'force-sync-looking')
    // The tab bar is behind the question: a click on Beta lands on its layer.
    await repositoryTab(page, 'Beta').click({ force: true })
    assert.equal(await repositoryTab(page, 'Alpha').getAttribute('aria-selected'), 'true')

    await question.getByRole('button', { name: 'Force Sync' }).and(page.locator(':enabled')).waitFor(WAIT)
    await world.control({ op: 'clear_faults' })
    await question.getByRole('button', { name: 'Force Sync' }).click()
    await until(() => read(alpha) === 'Alpha v2', "Alpha's a.txt synced")
    assert.equal(read(beta), 'Beta v2')
  })

  test('a restore asked about after its tab was left names its workspace, and restores there', async () => {
    await show(page, 'Alpha')
    edit(alpha, 'Alpha edited again')
    await page.getByRole('tab', { name: 'History', exact: true }).click()
    const oldest = page.getByRole('article').last()
    await oldest.waitFor(WAIT)
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/snapshot', kind: 'delay', delay_ms: 3000 })
    await oldest.getByTitle('Get commit files').click()
    await page.getByRole('menuitem', { name: /Full project at this commit/ }).click()
    // Left while the workspace is looked at.
    await show(page, 'Beta')
    const question = page.getByRole('dialog', { name: 'Overwrite local changes?' })
    await question.waitFor(WAIT)
    assert.match(await question.textContent(), /Workspace: Alpha/)
    assert.deepEqual(await question.getByRole('listitem').allTextContents(), ['a.txt'])
    await shoot(page, 'restore-question-over-another-tab')
    await world.control({ op: 'clear_faults' })
    await question.getByRole('button', { name: 'Restore anyway' }).click()
    await until(() => read(alpha) === 'Alpha v1', "Alpha's a.txt restored")
    assert.equal(read(beta), 'Beta v2')
    // Its result waits for its tab.
    await show(page, 'Alpha')
    await page.getByText(/1 file\(s\) restored \(full project at /).waitFor(WAIT)
  })
})
