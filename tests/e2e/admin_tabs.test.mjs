// The administrator's road through the server's locks, the audit log, the
// project's files with an obliteration, the storage figures and the webhooks,
// driven in chromium through the browser shell against the service's test
// double. Pictures of every tab in both themes go to
// <build>/test-artifacts/e2e-admin-tabs (or E2E_SHOTS_DIR).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'

import { artefactDir, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = process.env.E2E_SHOTS_DIR ?? artefactDir('e2e-admin-tabs')
mkdirSync(pictures, { recursive: true })
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

const tab = (page, name) => page.getByRole('navigation', { name: 'Admin tabs' }).getByRole('button', { name, exact: true })
const content = (page, name) => page.getByRole('region', { name })

describe('the administration tabs', () => {
  let world
  let page

  before(async () => {
    world = await startWorld()
    await world.control({ op: 'add_audit_entries', username: world.server.user, action: 'update', entity_type: 'user', count: 40 })
    page = await world.openPage()
    await signIn(world, page)
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Admin' }).click()
    await page.getByRole('heading', { name: 'Admin Panel' }).waitFor(WAIT)
  })
  after(async () => world?.stop())

  test('a lock of the server is force-released after the question', async () => {
    await tab(page, 'Locks').click()
    const locks = content(page, 'Locks')
    const row = locks.getByRole('row', { name: /Content\/Characters\/Hero\.uasset/ })
    await row.waitFor(WAIT)
    await locks.getByText('1 active lock', { exact: true }).waitFor(WAIT)
    await shoot(page, 'locks')
    await row.getByTitle('Force Release').click()
    const ask = page.getByRole('dialog', { name: 'Force Release Lock' })
    await ask.getByText(`held by ${world.server.user}?`, { exact: false }).waitFor(WAIT)
    await shoot(page, 'locks-confirm')
    await ask.getByRole('button', { name: 'Release' }).click()
    await ask.waitFor({ state: 'detached', ...WAIT })
    await locks.getByText('No active locks').waitFor(WAIT)
    assert.equal(await locks.getByText('0 active locks').count(), 1)
  })

  test('the audit log pages by 30 and filters', async () => {
    await tab(page, 'Audit Log').click()
    const audit = content(page, 'Audit Log')
    await audit.getByText('Page 1 of 2').waitFor(WAIT)
    assert.equal(await audit.locator('tbody tr').count(), 30)
    await shoot(page, 'audit')
    await audit.getByRole('button', { name: 'Next page' }).click()
    await audit.getByText('Page 2 of 2').waitFor(WAIT)
    // The seeded entries and the forced release of the step before.
    assert.equal(await audit.locator('tbody tr').count(), 11)
    await audit.getByLabel('Entity type').selectOption('lock')
    await audit.getByText('1 entry', { exact: true }).waitFor(WAIT)
    assert.equal(await audit.getByRole('navigation', { name: 'Pages' }).count(), 0)
  })

  test('two files are obliterated under the progress bar', async () => {
    // A slow server keeps the batch on screen long enough to be seen.
    await world.control({ op: 'fault', method: 'POST', path_pattern: '/api/admin/repositories/{repo}/obliterate', kind: 'delay', delay_ms: 1500 })
    await tab(page, 'Files').click()
    const files = content(page, 'Files')
    await files.getByRole('treeitem', { name: 'Content', exact: true }).click()
    await files.getByRole('treeitem', { name: 'Content/Maps', exact: true }).click()
    await files.getByLabel('Select Content/Maps/Main.umap').check()
    await files.getByLabel('Select DemoGame.uproject').check()
    await files.getByText('4 file(s)').waitFor(WAIT)
    await shoot(page, 'files')
    await files.getByRole('button', { name: 'Obliterate (2)' }).click()
    const ask = page.getByRole('dialog', { name: 'Obliterate Files' })
    await ask.getByText('Permanently delete 2 file(s)', { exact: false }).waitFor(WAIT)
    await ask.getByRole('button', { name: 'Obliterate' }).click()
    const progress = files.getByRole('status', { name: 'Obliteration progress' })
    await progress.getByText('Obliterating batch 1/1...').waitFor(WAIT)
    assert.equal(await progress.getByRole('progressbar').getAttribute('aria-valuenow'), '0')
    await shoot(page, 'files-obliterating')
    await files.getByText('Obliterated 2 file(s), 2 revision(s), 2 chunk(s)').waitFor(WAIT)
    await ask.waitFor({ state: 'detached', ...WAIT })
    await files.getByText('2 file(s)', { exact: true }).waitFor(WAIT)
    await world.control({ op: 'clear_faults' })
  })

  test('the storage view asks before a collection with the preview\'s counts', async () => {
    await content(page, 'Files').getByRole('button', { name: 'Storage' }).click()
    const storage = content(page, 'Files')
    await storage.getByRole('group', { name: 'Total Size' }).waitFor(WAIT)
    await storage.getByRole('button', { name: 'Preview' }).click()
    await storage.getByText(/^Preview: 0 revisions would be deleted across 2 files/).waitFor(WAIT)
    await shoot(page, 'storage')
    await storage.getByRole('button', { name: 'Run GC' }).click()
    const ask = page.getByRole('dialog', { name: 'Run Garbage Collection' })
    await ask.getByText('Permanently delete 0 revisions across 2 files', { exact: false }).waitFor(WAIT)
    await shoot(page, 'storage-confirm')
    await ask.getByRole('button', { name: 'Cancel' }).click()
    await storage.getByLabel('Min revisions to keep').fill('')
    await storage.getByRole('button', { name: 'Run GC' }).click()
    await storage.getByText('Min revisions to keep must be a whole number', { exact: false }).waitFor(WAIT)
    assert.equal(await page.getByRole('dialog').count(), 0)
  })

  test('a webhook is created, then edited into a custom one', async () => {
    await tab(page, 'Webhooks').click()
    const hooks = content(page, 'Webhooks')
    await hooks.getByText('No webhooks configured').waitFor(WAIT)
    await hooks.getByRole('button', { name: 'Add Webhook' }).click()
    const create = page.getByRole('dialog', { name: 'Create Webhook' })
    await create.getByLabel('Name').fill('Team chat')
    await create.getByLabel('URL').fill('https://chat.example.test/api/webhooks/1/abc')
    await create.getByRole('button', { name: 'checkout' }).click()
    await create.getByRole('button', { name: 'Create Webhook' }).click()
    await create.waitFor({ state: 'detached', ...WAIT })
    const card = hooks.getByRole('listitem', { name: 'Team chat' })
    await card.waitFor(WAIT)

    await card.getByTitle('Edit').click()
    const edit = page.getByRole('dialog', { name: 'Edit Webhook' })
    await edit.getByLabel('Name').fill('Build bot')
    await edit.getByLabel('Type').selectOption('custom')
    await edit.getByLabel('Custom Template (JSON)').fill('{"text": "{{username}} checked in {{file_count}} files"}')
    await shoot(page, 'webhook-edit')
    await edit.getByRole('button', { name: 'Save Changes' }).click()
    await edit.waitFor({ state: 'detached', ...WAIT })
    const edited = hooks.getByRole('listitem', { name: 'Build bot' })
    await edited.getByText('custom', { exact: true }).waitFor(WAIT)
    for (const event of ['checkin', 'checkout']) await edited.getByText(event, { exact: true }).waitFor(WAIT)
    await edited.getByTitle('Send test').click()
    await edited.getByText('Test sent successfully').waitFor(WAIT)
    await shoot(page, 'webhooks')
  })

  test('the other tabs of this work draw their content', async () => {
    await tab(page, 'Rules').click()
    await content(page, 'Rules').getByText('Max File Size').waitFor(WAIT)
    await shoot(page, 'rules')
    await tab(page, 'Activity').click()
    await content(page, 'Activity').getByRole('group', { name: 'Members' }).waitFor(WAIT)
    await shoot(page, 'activity')
    await tab(page, 'Repositories').click()
    const repos = content(page, 'Repositories')
    await repos.getByText('Repositories (2 active)').waitFor(WAIT)
    await shoot(page, 'repositories')
    await repos.getByRole('button', { name: 'Notifications DemoGame' }).click()
    await page.getByRole('dialog', { name: 'Notifications — DemoGame' }).getByLabel('Discord Webhook URL').waitFor(WAIT)
    await shoot(page, 'repository-notifications')
  })
})
