// The team's road through the production screen, driven in chromium through
// the browser shell against the service's test double: a task made from a
// file of the workspace, moved across the board, assigned, commented, given
// an image that becomes its cover; a notification counted by the file list's
// bell and marked read; the activity panel. Pictures of each step in both
// themes go to <build>/test-artifacts/e2e-production (or E2E_SHOTS_DIR).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'

import { artefactDir, cloneRepository, enterAgainBeforeTheFrame, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = process.env.E2E_SHOTS_DIR ?? artefactDir('e2e-production')
mkdirSync(pictures, { recursive: true })
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

// A small PNG of horizontal colour bands, made here so the test needs no file.
function bandsPng(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (bytes) => {
    let c = 0xffffffff
    for (const b of bytes) c = table[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const out = Buffer.alloc(body.length + 8)
    out.writeUInt32BE(data.length, 0)
    body.copy(out, 4)
    out.writeUInt32BE(crc(body), body.length + 4)
    return out
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header[8] = 8
  header[9] = 2
  const colours = [
    [0, 201, 179],
    [224, 0, 109],
    [255, 190, 40],
  ]
  const rows = []
  for (let y = 0; y < height; y++) {
    const [r, g, b] = colours[Math.floor((y * colours.length) / height)]
    const row = Buffer.alloc(1 + width * 3)
    for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3)
    rows.push(row)
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

const nav = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name })
const column = (page, name) => page.getByRole('region', { name: `Column ${name}` })
const taskCard = (page, title) => page.getByRole('article', { name: title })

describe('the production screen', () => {
  let world
  let page
  let repoId
  const title = 'Level01.umap'
  const path = 'Content/Maps/Level01.umap'

  before(async () => {
    world = await startWorld()
    repoId = (await world.control({ op: 'add_repository', name: 'Skyline' })).id
    await world.control({ op: 'put_file', repository_id: repoId, path, content: 'map\n' })
    for (const [name, done] of [
      ['To do', false],
      ['Doing', false],
      ['Done', true],
    ])
      await world.control({ op: 'add_task_column', repository_id: repoId, name, is_done: done })
    page = await world.openPage()
    await signIn(world, page)
  })
  after(async () => world?.stop())

  test('a file of the workspace becomes a task on the board', async () => {
    await cloneRepository(world, page, 'Skyline', { download: false })

    const folder = page.getByTestId('file-row').filter({ hasText: /^Content\(/ })
    await folder.getByRole('button', { name: 'Expand' }).click()
    await page.getByTestId('file-row').filter({ hasText: /^Maps\(/ }).getByRole('button', { name: 'Expand' }).click()
    const row = page.locator(`[data-testid="file-row"][data-path="${path}"]`)
    await row.click()
    await row.click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Add to task…' }).click()
    const add = page.getByRole('dialog', { name: 'Add to task' })
    await add.waitFor(WAIT)
    assert.equal(await add.getByLabel('New task title').inputValue(), title)
    await shoot(page, 'add-to-task')
    await add.getByRole('button', { name: /Create & link/ }).click()
    await add.waitFor({ state: 'detached', ...WAIT })

    await nav(page, 'Production').click()
    await page.getByLabel('Repository', { exact: true }).selectOption({ label: 'Skyline' })
    await taskCard(page, title).waitFor(WAIT)
    assert.equal(await column(page, 'To do').getByTestId('task-card').count(), 1)
    await shoot(page, 'board')
  })

  test('the card moves across columns by drag and stays there after a refresh', async () => {
    await taskCard(page, title).dragTo(column(page, 'Doing'))
    await column(page, 'Doing').getByRole('article', { name: title }).waitFor(WAIT)
    await page.getByRole('button', { name: 'Refresh' }).click()
    await column(page, 'Doing').getByRole('article', { name: title }).waitFor(WAIT)
    assert.equal(await column(page, 'To do').getByTestId('task-card').count(), 0)
  })

  test('the drawer assigns, comments, and makes an attached image the cover', async () => {
    await taskCard(page, title).click()
    const drawer = page.getByRole('dialog', { name: /^Task #/ })
    await drawer.waitFor(WAIT)
    await drawer.getByText(path).waitFor(WAIT)
    const me = drawer.getByRole('region', { name: 'Assignees' }).getByRole('button', { name: world.server.user })
    await me.click()
    await drawer.getByRole('region', { name: 'Assignees' }).locator('[aria-pressed="true"]').waitFor(WAIT)

    await drawer.getByPlaceholder('Add a comment…').fill('Lighting pass needed')
    await drawer.getByRole('button', { name: 'Send' }).click()
    await drawer.getByText('Lighting pass needed').waitFor(WAIT)

    await drawer.getByLabel('Attachment file').setInputFiles({ name: 'mood.png', mimeType: 'image/png', buffer: bandsPng(240, 120) })
    const tile = drawer.getByRole('listitem', { name: 'mood.png' })
    await tile.locator('img').waitFor(WAIT)
    const cover = tile.getByTitle(/^(Cover|Set as cover)$/)
    if ((await cover.getAttribute('title')) === 'Set as cover') await cover.click()
    await tile.getByTitle('Cover', { exact: true }).waitFor(WAIT)
    await shoot(page, 'drawer')
    await drawer.getByRole('button', { name: 'Close' }).click()

    const card = taskCard(page, title)
    await card.locator('img').waitFor(WAIT)
    assert.equal(await card.getByTitle(world.server.user).textContent(), world.server.user.slice(0, 2).toUpperCase())
    await shoot(page, 'board-cover')
  })

  test('a comment is posted once per Enter, also for an Enter between the reply and the next frame', async () => {
    await taskCard(page, title).click()
    const drawer = page.getByRole('dialog', { name: /^Task #/ })
    await drawer.waitFor(WAIT)
    const taskId = Number((await drawer.getAttribute('aria-label')).slice('Task #'.length))
    const field = drawer.getByPlaceholder('Add a comment…')
    const shown = (body) => drawer.getByText(body, { exact: true }).first()

    const between = 'Sent between the reply and the frame'
    await enterAgainBeforeTheFrame(page, 'add_task_comment', 'input[placeholder="Add a comment…"]')
    await field.fill(between)
    await field.press('Enter')
    await shown(between).waitFor(WAIT)
    await page.waitForFunction(() => window.__enterAgain !== null, null, WAIT)
    // The second Enter saw the text still in the field: it came before the page drew the cleared one.
    assert.equal(await page.evaluate(() => window.__enterAgain.value), between)
    assert.equal(await field.inputValue(), '')

    const atOnce = 'Enter twice with no gap'
    await field.fill(atOnce)
    await field.press('Enter')
    await field.press('Enter')
    await shown(atOnce).waitFor(WAIT)

    const slow = 'Enter again at 160 ms, the server answering in 150 ms'
    await world.control({ op: 'fault', method: 'POST', path_pattern: '/api/tasks/{repo}/tasks/{task}/comments', kind: 'delay', delay_ms: 150 })
    await field.fill(slow)
    await field.press('Enter')
    await new Promise((resolve) => setTimeout(resolve, 160))
    await field.press('Enter')
    await shown(slow).waitFor(WAIT)
    await world.control({ op: 'clear_faults' })

    // What the server holds, once every call has had its time: each text once.
    await new Promise((resolve) => setTimeout(resolve, 500))
    const stored = await page.evaluate(
      async (args) => (await window.__QUARVELL__.invoke_command('list_task_comments', JSON.stringify(args))).map((c) => c.body),
      { repoId, taskId },
    )
    for (const body of [between, atOnce, slow]) assert.equal(stored.filter((b) => b === body).length, 1, `${body}: ${JSON.stringify(stored)}`)
    assert.equal(await drawer.getByText(between, { exact: true }).count(), 1)
    await drawer.getByRole('button', { name: 'Close' }).click()
  })

  test('the file list\'s bell counts a new notification and marks it read', async () => {
    await world.control({ op: 'add_notification', username: world.server.user, repository_id: repoId, message: `${path} was changed by artist` })
    await nav(page, 'Workspace').click()
    const badge = page.getByTestId('unread-badge')
    await badge.waitFor(WAIT)
    assert.equal(await badge.textContent(), '1')
    await page.getByRole('button', { name: 'Notifications' }).click()
    const panel = page.getByRole('dialog', { name: 'Notifications' })
    await panel.getByText(`${path} was changed by artist`).waitFor(WAIT)
    await shoot(page, 'notifications')
    await panel.getByRole('button', { name: 'Mark read' }).click()
    await panel.getByText('No unread notifications').waitFor(WAIT)
    await badge.waitFor({ state: 'detached', ...WAIT })
  })

  test('the activity panel shows the repository\'s counters, calendar and timeline', async () => {
    await nav(page, 'Production').click()
    await page.getByLabel('Repository', { exact: true }).selectOption({ label: 'Skyline' })
    await page.getByRole('tab', { name: 'Activity' }).click()
    await page.getByRole('heading', { name: 'Activity calendar - team' }).waitFor(WAIT)
    await page.getByTestId('calendar-grid').waitFor(WAIT)
    assert.equal(await page.getByTestId('calendar-grid').locator('[data-day]').count(), 182)
    await shoot(page, 'activity')
    await page.getByRole('tab', { name: 'My tasks' }).click()
    await page.getByRole('region', { name: 'Open' }).getByText(title).waitFor(WAIT)
    await shoot(page, 'my-tasks')
  })
})
