// Looking back in a workspace, driven in chromium through the browser shell
// against the service's test double: a file's timeline diffed both ways and
// side by side, an older revision restored, the full project restored with
// its progress (after the question over a checked-out file), and a commit's
// discussion. Pictures go to <build>/test-artifacts/e2e-history.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

import { artefactDir, cloneRepository, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = artefactDir('e2e-history')
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

const V1 = '#include "Main.h"\n\nint main() {\n  return 0;\n}\n'
const V2 = '#include "Main.h"\n\n// <script>alert(1)</script> <img src=x onerror="alert(2)">\nint main() {\n  run();\n  return 0;\n}\n'
const V3 = '#include "Main.h"\n#include "Game.h"\n\n// <script>alert(1)</script> <img src=x onerror="alert(2)">\nint main() {\n  Game game;\n  game.run();\n  return 0;\n}\n'
const DOCS = 24

const row = (page, path) => page.locator(`[data-testid="file-row"][data-path="${path}"]`)
const folderRow = (page, name) => page.getByTestId('file-row').filter({ hasText: new RegExp(`^${name}\\(`) })

describe('history, diff and restores', () => {
  let world
  let page
  let folder
  before(async () => {
    world = await startWorld()
    const repo = (await world.control({ op: 'add_repository', name: 'Game' })).id
    for (let k = 0; k < DOCS; k++)
      await world.control({ op: 'put_file', repository_id: repo, path: `Docs/note${String(k).padStart(2, '0')}.txt`, content: `Note ${k}\n` })
    for (const content of [V1, V2, V3]) await world.control({ op: 'put_file', repository_id: repo, path: 'Source/Main.cpp', content, author: 'artist' })
    page = await world.openPage()
    await signIn(world, page)
    folder = await cloneRepository(world, page, 'Game')
    await folderRow(page, 'Source').waitFor(WAIT)
    await folderRow(page, 'Source').getByRole('button', { name: 'Expand' }).click()
    await row(page, 'Source/Main.cpp').waitFor(WAIT)
  })
  after(async () => world?.stop())

  test("a file's timeline diffs two revisions both ways, and shows the file's markup as text", async () => {
    await row(page, 'Source/Main.cpp').click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Timeline & diff…' }).click()
    const dialog = page.getByRole('dialog', { name: 'Timeline & diff: Source/Main.cpp' })
    const area = dialog.getByTestId('diff-area')
    await area.locator('tr[data-kind="add"]').first().waitFor(WAIT)
    // Revision numbers count the repository's revisions: the file's three are the last three.
    const revisions = (await dialog.getByLabel('Target revision').locator('option').allTextContents()).map((t) => Number(t.slice(1)))
    assert.equal(revisions.length, 3)
    const [third, second, first] = revisions
    // second → third: one include and the game added, one line replaced.
    assert.equal(await dialog.getByLabel('Base revision').inputValue(), String(second))
    assert.equal(await dialog.getByLabel('Target revision').inputValue(), String(third))
    assert.equal(await area.locator('tr[data-kind="add"]').count(), 3)
    assert.equal(await area.locator('tr[data-kind="del"]').count(), 1)
    assert.equal(await area.locator('script, img').count(), 0)
    assert.match(await area.textContent(), /<script>alert\(1\)<\/script> <img src=x onerror="alert\(2\)">/)
    assert.ok((await area.locator('.hljs-keyword, .hljs-meta, .hljs-comment').count()) > 0, 'C++ is coloured')
    await dialog.getByTestId('change-map').waitFor(WAIT)
    await shoot(page, 'timeline-unified')
    await dialog.getByRole('button', { name: 'Side by side' }).click()
    await area.locator('tr[data-kind="mix"]').first().waitFor(WAIT)
    await shoot(page, 'timeline-side-by-side')

    // Backwards: from the third to the first everything added since is deleted.
    await dialog.getByLabel('Base revision').selectOption(String(third))
    await dialog.getByLabel('Target revision').selectOption(String(first))
    await dialog.getByRole('button', { name: 'Unified' }).click()
    await area.locator('tr[data-kind="del"]').nth(3).waitFor(WAIT)
    assert.equal(await area.locator('tr[data-kind="add"]').count(), 0)
    assert.equal(await area.locator('tr[data-kind="del"]').count(), 4)
    await shoot(page, 'timeline-backwards')
    await dialog.getByRole('button', { name: 'Close' }).click()
    await dialog.waitFor({ state: 'detached', ...WAIT })
  })

  test('an older revision is restored from the History tab', async () => {
    await page.getByRole('tab', { name: 'History' }).click()
    // The oldest change of the file is its first revision.
    const card = page.getByRole('article').filter({ hasText: 'Add Source/Main.cpp' }).last()
    await card.waitFor(WAIT)
    await card.getByText('Add Source/Main.cpp').click()
    await shoot(page, 'history-list')
    const restore = card.getByTitle(/^Restore r\d+ of Source\/Main.cpp$/)
    const revision = (await restore.getAttribute('title')).split(' ')[1]
    await restore.click()
    // The result shows where the restore was pressed, over the history.
    await page.getByRole('status').getByText(`${revision} of Main.cpp restored`).waitFor(WAIT)
    assert.equal(await page.getByRole('tab', { name: 'History' }).getAttribute('aria-selected'), 'true')
    await shoot(page, 'revision-restored')
    await page.getByRole('tab', { name: 'Files' }).click()
    assert.equal(readFileSync(join(folder, 'Source', 'Main.cpp'), 'utf8'), V1)
  })

  test('the full project asks first over a checked-out file, then restores with its progress', async () => {
    await folderRow(page, 'Source').waitFor(WAIT)
    if ((await row(page, 'Source/Main.cpp').count()) === 0) await folderRow(page, 'Source').getByRole('button', { name: 'Expand' }).click()
    await row(page, 'Source/Main.cpp').click()
    await page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name: 'Checkout', exact: true }).click()
    await row(page, 'Source/Main.cpp').getByText('checked out').waitFor(WAIT)
    await page.getByRole('tab', { name: 'History' }).click()

    // Each file's content waits, so the restore runs long enough to be seen.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/files/{repo}/content', kind: 'delay', delay_ms: 600 })
    await page.evaluate(() => {
      window.__progressSeen = false
      new MutationObserver(() => {
        if (document.querySelector('[role="dialog"][aria-label="Downloading Files..."], [role="dialog"][aria-label="Restoring Files..."]'))
          window.__progressSeen = true
      }).observe(document.body, { childList: true, subtree: true })
    })
    const newest = page.getByRole('article').first()
    await newest.getByTitle('Get commit files').click()
    await page.getByRole('menuitem', { name: /Full project at this commit/ }).click()
    const question = page.getByRole('dialog', { name: 'Overwrite local changes?' })
    await question.waitFor(WAIT)
    assert.deepEqual(await question.getByRole('listitem').allTextContents(), ['Source/Main.cpp'])
    await shoot(page, 'restore-asks')
    await question.getByRole('button', { name: 'Restore anyway' }).click()
    const progress = page.getByRole('dialog', { name: /Downloading Files...|Restoring Files.../ })
    await progress.waitFor(WAIT)
    await shoot(page, 'restore-progress')
    await progress.waitFor({ state: 'detached', ...WAIT })
    await page.getByText(/file\(s\) restored \(full project at /).waitFor(WAIT)
    await page.getByRole('tab', { name: 'Files' }).click()
    assert.equal(await page.evaluate(() => window.__progressSeen), true)
    await world.control({ op: 'clear_faults' })
    assert.equal(readFileSync(join(folder, 'Source', 'Main.cpp'), 'utf8'), V3)
  })

  test("a commit's discussion takes a comment and a reply", async () => {
    await page.getByRole('tab', { name: 'History' }).click()
    const card = page.getByRole('article').first()
    await card.getByRole('button', { name: 'Discuss', exact: true }).click()
    const thread = page.getByRole('dialog', { name: 'Commit discussion' })
    await thread.getByText('No comments yet.').waitFor(WAIT)
    await thread.getByPlaceholder('Write a comment…').fill('The game loop <b>moved</b> here.')
    await thread.getByRole('button', { name: 'Post' }).click()
    await thread.getByText('Comments (1)').waitFor(WAIT)
    await thread.getByRole('button', { name: 'Reply' }).click()
    await thread.getByPlaceholder('Write a reply…').fill('Agreed, ship it.')
    await thread.getByPlaceholder('Write a reply…').press('Enter')
    await thread.getByText('Comments (2)').waitFor(WAIT)
    assert.equal(await thread.locator('b').count(), 0)
    await shoot(page, 'discussion')
    await thread.getByRole('button', { name: 'Close' }).click()
    // Opened again, it reads the server's list.
    await card.getByRole('button', { name: 'Discuss', exact: true }).click()
    await page.getByRole('dialog', { name: 'Commit discussion' }).getByText('Agreed, ship it.').waitFor(WAIT)
  })

  test('a watch is added and removed on the production screen', async () => {
    await page.getByRole('dialog', { name: 'Commit discussion' }).getByRole('button', { name: 'Close' }).click()
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Production' }).click()
    await page.getByRole('tab', { name: 'Watchlist' }).click()
    const panel = page.getByRole('region', { name: 'Watchlist' })
    await panel.getByText('No watches yet.', { exact: false }).waitFor(WAIT)
    await panel.getByPlaceholder('Search assets or folders - or type a glob like **/*.uasset').fill('Source/**')
    await panel.getByPlaceholder('Search assets or folders - or type a glob like **/*.uasset').press('Enter')
    await panel.getByLabel('New comment').check()
    await panel.getByRole('button', { name: 'Add watch' }).click()
    const watches = panel.getByRole('list', { name: 'Your watches' })
    await watches.getByText('Source/**').waitFor(WAIT)
    assert.deepEqual(await watches.getByRole('listitem').first().locator('span.rounded').allTextContents(), ['checkin', 'comment'])
    await shoot(page, 'watchlist')
    await watches.getByRole('button', { name: 'Remove watch Source/**' }).click()
    await panel.getByText('No watches yet.', { exact: false }).waitFor(WAIT)
  })
})
