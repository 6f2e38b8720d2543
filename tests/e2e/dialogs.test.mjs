// Dialogs and questions of two workspaces, Alpha and Beta, each holding its
// own a.txt, driven in chromium through the browser shell against the
// service's test double: the keys stay in an open dialog (the tab bar behind
// it cannot be reached), each dialog and question acts on the tab it was
// opened for whichever tab is shown when it is answered, Force Sync shows
// its look at the workspace at once, and a transfer's dialog that comes up
// while the user types takes no key meant for the page or for the dialog
// beneath. Pictures go to <build>/test-artifacts/e2e-dialogs.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs'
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
  const repos = {}
  before(async () => {
    world = await startWorld()
    for (const name of ['Alpha', 'Beta']) {
      const repo = (await world.control({ op: 'add_repository', name })).id
      repos[name] = repo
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

    const cancelAt = await question.getByRole('button', { name: 'Cancel' }).boundingBox()
    await question.getByRole('button', { name: 'Force Sync' }).and(page.locator(':enabled')).waitFor(WAIT)
    // The look's end moves no button, and the question names what it found.
    assert.deepEqual(await question.getByRole('button', { name: 'Cancel' }).boundingBox(), cancelAt)
    assert.equal(await question.getByRole('status').textContent(), '1 file with local changes will be overwritten:')
    assert.deepEqual(await question.getByRole('listitem').allTextContents(), ['a.txt'])
    await shoot(page, 'force-sync-names-files')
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

  // Checks out a.txt of the tab shown, whose folder is `folder`, and writes `text` into it.
  async function checkOutAndEdit(folder, text) {
    await row(page, 'a.txt').click()
    const bar = page.getByRole('toolbar', { name: 'Selection' })
    await bar.getByRole('button', { name: 'Checkout', exact: true }).click()
    await row(page, 'a.txt').getByText('checked out').waitFor(WAIT)
    // The check-out ends by clearing the selection it ran on.
    await bar.waitFor({ state: 'detached', ...WAIT })
    edit(folder, text)
  }

  // What holds the keys, by its label or its text.
  const focused = () => page.evaluate(() => {
    const at = document.activeElement
    return at === null || at === document.body ? 'body' : `${at.tagName} ${at.getAttribute('aria-label') ?? at.textContent ?? ''}`
  })

  test('keys typed into the search box while a sync\'s download dialog comes up stay there, and the sync is not cancelled', async () => {
    await show(page, 'Beta')
    const names = Array.from({ length: 10 }, (_, k) => `n${String(k)}.txt`)
    for (const name of names) await world.control({ op: 'put_file', repository_id: repos.Beta, path: name, content: `new ${name}` })
    // The list of changes, then each file, take a while: the dialog comes after the typing began, and stays.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/sync', kind: 'delay', delay_ms: 1200 })
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/content', kind: 'delay', delay_ms: 500 })
    const search = page.getByRole('textbox', { name: 'Search files' })
    // The Sync button, whatever count its badge shows by then (the workspace's poll may have seen the new
    // files): the badge, set apart from the label, makes its name "Sync 10".
    await page.getByRole('button', { name: /^Sync(?: ?[\d,+]+)?$/ }).click()
    await search.click()
    const typed = 'a b c d e f g h i j k l m n o p q r s t u v w x y z '.repeat(2)
    const dialog = page.getByRole('dialog', { name: 'Downloading Files...' })
    const [seen] = await Promise.all([
      dialog.waitFor(WAIT).then(() => focused()),
      page.keyboard.type(typed, { delay: 60 }),
    ])
    assert.equal(seen, 'INPUT Search files', 'the dialog took the keys from the search box')
    assert.equal(await search.inputValue(), typed)
    await search.fill('')
    await dialog.waitFor({ state: 'detached', ...WAIT })
    await world.control({ op: 'clear_faults' })
    // Every file came: nothing cancelled the sync.
    await until(() => names.every((name) => existsSync(join(beta, name))), 'the synced files')
    for (const name of names) assert.equal(readFileSync(join(beta, name), 'utf8'), `new ${name}`)
  })

  test('the Checkin dialog gives the focus back to the button that opened it, and the upload after it takes no Space', async () => {
    await show(page, 'Beta')
    await page.getByRole('textbox', { name: 'Search files' }).fill('')
    await checkOutAndEdit(beta, 'Beta edited for a check-in')
    const bar = page.getByRole('toolbar', { name: 'Selection' })
    await row(page, 'a.txt').click()
    const opener = bar.getByRole('button', { name: 'Checkin', exact: true })
    await opener.focus()
    await page.keyboard.press('Enter')
    const checkin = page.getByRole('dialog', { name: 'Checkin Files' })
    await checkin.getByRole('button', { name: 'Cancel' }).click()
    await checkin.waitFor({ state: 'detached', ...WAIT })
    assert.equal(await focused(), 'BUTTON Checkin')

    await world.control({ op: 'fault', method: 'PUT', path_pattern: '/api/files/{repo}/chunks/{hash}', kind: 'delay', delay_ms: 1500 })
    await opener.click()
    await checkin.getByLabel('Commit message').fill('Beta check-in')
    await checkin.getByRole('button', { name: 'Checkin' }).click()
    const upload = page.getByRole('dialog', { name: 'Upload' })
    await upload.waitFor(WAIT)
    // A user pressing Space, as one typing would.
    for (let k = 0; k < 5; k++) {
      if ((await upload.count()) === 0) break
      assert.doesNotMatch(await focused(), /^BUTTON/)
      await page.keyboard.press('Space')
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
    await world.control({ op: 'clear_faults' })
    await page.getByText('1 file checked in.').waitFor(WAIT)
  })

  test('keys typed into the search box while the question of a file\'s Sync comes up stay there: none reaches its buttons', async () => {
    await show(page, 'Alpha')
    // Left on its History view by an earlier scenario.
    await page.getByRole('tab', { name: 'Files', exact: true }).click()
    const search = page.getByRole('textbox', { name: 'Search files' })
    await search.fill('')
    await checkOutAndEdit(alpha, 'Alpha edited, not to be lost')
    // The look at the workspace asks the server for the user's locks: the question comes after the typing began.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/locks/{repo}/status', kind: 'delay', delay_ms: 1500 })
    await row(page, 'a.txt').click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Sync', exact: true }).click()
    await search.click()
    const typed = 'tree a b c d e f g h i j k l m n o p q r s t u v w x y z '
    const question = page.getByRole('dialog', { name: 'Force Sync' })
    const [seen] = await Promise.all([question.waitFor(WAIT).then(() => focused()), page.keyboard.type(typed, { delay: 60 })])
    await world.control({ op: 'clear_faults' })
    assert.equal(seen, 'INPUT Search files', 'the question took the keys from the search box')
    assert.equal(await focused(), 'INPUT Search files')
    assert.equal(await search.inputValue(), typed)
    assert.equal(await question.count(), 1, 'a key typed into the search box answered the question')
    await question.getByRole('button', { name: 'Cancel' }).click()
    await question.waitFor({ state: 'detached', ...WAIT })
    assert.equal(read(alpha), 'Alpha edited, not to be lost')
  })

  test("keys typed into the Checkin dialog's message while a sync's download dialog comes up over it and goes all land in the message", async () => {
    await show(page, 'Alpha')
    const search = page.getByRole('textbox', { name: 'Search files' })
    await search.fill('')
    const names = Array.from({ length: 6 }, (_, k) => `m${String(k)}.txt`)
    for (const name of names) await world.control({ op: 'put_file', repository_id: repos.Alpha, path: name, content: `new ${name}` })
    // The list of changes, then the files, take a while: the dialog comes after the typing began, and goes before it ends.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/sync', kind: 'delay', delay_ms: 1200 })
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/content', kind: 'delay', delay_ms: 1500 })
    await page.getByRole('button', { name: /^Sync(?: ?[\d,+]+)?$/ }).click()
    // a.txt, checked out and edited by the scenario before (its question's menu left it selected, maybe).
    if ((await row(page, 'a.txt').getAttribute('aria-selected')) !== 'true') await row(page, 'a.txt').click()
    await page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name: 'Checkin', exact: true }).click()
    const checkin = page.getByRole('dialog', { name: 'Checkin Files' })
    const message = checkin.getByLabel('Commit message')
    await message.click()
    // Whether the download dialog has come and gone, and whether a key came while it was up, seen by the page.
    await page.evaluate(() => {
      const up = () => document.querySelector('[role="dialog"][aria-label="Downloading Files..."]') !== null
      const seen = (window.__progress = { came: false, went: false, keyOver: false })
      new MutationObserver(() => {
        if (up()) seen.came = true
        else if (seen.came) seen.went = true
      }).observe(document.body, { childList: true, subtree: true })
      document.addEventListener('keydown', () => { if (up()) seen.keyOver = true }, true)
    })
    const seen = () => page.evaluate(() => window.__progress)
    let typed = ''
    const say = async (text) => {
      await page.keyboard.type(text, { delay: 60 })
      typed += text
    }
    await say('Fix the crash ')
    const words = 'in the Map of the North Gate while a Level loads'.split(' ')
    for (let k = 0; !(await seen()).came && k < 100; k++) await say(`${words[k % words.length]} `)
    let pictured = false
    for (let k = 0; !(await seen()).went && k < 100; k++) {
      await say(`${words[k % words.length]} `)
      if (!pictured && (await page.getByRole('dialog', { name: 'Downloading Files...' }).count()) > 0) {
        pictured = true
        await shoot(page, 'checkin-typed-over-sync')
      }
    }
    await say('and after it went.')
    await world.control({ op: 'clear_faults' })
    const { came, went, keyOver } = await seen()
    assert.ok(came && went && keyOver, `the sync's download dialog did not come and go while the message was typed (${JSON.stringify({ came, went, keyOver })})`)
    assert.equal(await focused(), 'TEXTAREA Commit message')
    assert.equal(await message.inputValue(), typed)
    await checkin.getByRole('button', { name: 'Cancel' }).click()
    await checkin.waitFor({ state: 'detached', ...WAIT })
    await until(() => names.every((name) => existsSync(join(alpha, name))), 'the synced files')
  })
})
