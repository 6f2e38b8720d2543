// An administrator's road through the administration panel, driven in
// chromium through the browser shell against the service's test double:
// a user and a group made and joined, a folder permission granted to the
// group and applied, and the server's own update followed through its steps
// to the new version. Pictures of each tab in both themes go to
// <build>/test-artifacts/e2e-admin (or E2E_SHOTS_DIR).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'

import { artefactDir, shootBothThemes, signIn, startWorld } from './harness.mjs'

const pictures = process.env.E2E_SHOTS_DIR ?? artefactDir('e2e-admin')
mkdirSync(pictures, { recursive: true })
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)

const nav = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name })
const tab = (page, name) => page.getByRole('navigation', { name: 'Admin tabs' }).getByRole('button', { name, exact: true })

describe('the administration panel', () => {
  let world
  let page

  before(async () => {
    world = await startWorld()
    await world.control({ op: 'set_server_release', version: '1.1.0' })
    await world.control({ op: 'stage_server_update', statuses: ['downloading', 'installing'], version: '1.1.0' })
    page = await world.openPage()
    await signIn(world, page)
    await nav(page, 'Admin').click()
    await page.getByRole('heading', { name: 'Admin Panel' }).waitFor(WAIT)
  })
  after(async () => world?.stop())

  test('a super admin lands on the dashboard, which offers the newer server release', async () => {
    const banner = page.getByRole('region', { name: 'Server update' })
    await banner.getByText('Server update available - 1.1.0').waitFor(WAIT)
    await banner.getByText('This server is running 1.0.0-fake.').waitFor(WAIT)
    const users = page.getByRole('group', { name: 'Users' })
    await users.waitFor(WAIT)
    assert.match(await users.textContent(), /2 total, 1 admin\b(?!s)/)
    await shoot(page, 'dashboard')
  })

  test('a new user is created and listed', async () => {
    await tab(page, 'Users').click()
    await page.getByRole('row', { name: 'artist' }).waitFor(WAIT)
    await page.getByRole('button', { name: 'Create User' }).click()
    const dialog = page.getByRole('dialog', { name: 'Create User' })
    await dialog.getByLabel('Username').fill('nina')
    await dialog.getByLabel('Email').fill('nina@studio.test')
    await dialog.getByLabel('Password').fill('nina-password')
    await dialog.getByLabel('Role').selectOption({ label: 'Artist' })
    await shoot(page, 'users-create-dialog')
    await dialog.getByRole('button', { name: 'Create' }).click()
    await dialog.waitFor({ state: 'detached', ...WAIT })
    const row = page.getByRole('row', { name: 'nina' })
    await row.waitFor(WAIT)
    assert.match(await row.textContent(), /nina@studio\.testArtistActive/)
    await shoot(page, 'users')
  })

  test('a new group gets the new user as its member', async () => {
    await tab(page, 'Groups').click()
    await page.getByRole('button', { name: 'Create group' }).click()
    const dialog = page.getByRole('dialog', { name: 'Create Group' })
    await dialog.getByLabel('Name').fill('Lighting')
    await dialog.getByLabel('Description').fill('Lights and post-process')
    await dialog.getByRole('button', { name: 'Create' }).click()
    await dialog.waitFor({ state: 'detached', ...WAIT })
    await page.getByText('Lighting - Members').waitFor(WAIT)
    await page.getByLabel('User to add').selectOption({ label: 'nina (nina@studio.test)' })
    await page.getByRole('button', { name: 'Add', exact: true }).click()
    await page.getByRole('list', { name: 'Members' }).getByText('nina', { exact: true }).waitFor(WAIT)
    await page.getByRole('list', { name: 'Groups' }).getByText('1 member').waitFor(WAIT)
    await shoot(page, 'groups')
  })

  test('the group is granted read on a folder of the project, applied in one step', async () => {
    await tab(page, 'Permissions').click()
    const editor = page.getByRole('region', { name: 'Permission editor' })
    await editor.getByRole('treeitem', { name: 'Content' }).waitFor(WAIT)
    await editor.getByLabel('Subject').selectOption({ label: 'Lighting' })
    await editor.getByRole('checkbox', { name: 'Select Content' }).check()
    await editor.getByText('3 folder(s) selected').waitFor(WAIT)
    await editor.getByRole('button', { name: 'read', exact: true }).click()
    await editor.getByRole('button', { name: 'Apply' }).click()
    await editor.getByText('Applied "read" to 1 folder(s) (collapsed from 3)').waitFor(WAIT)
    await editor.getByText('Active rules for Lighting').waitFor(WAIT)
    const rule = editor.getByRole('row').filter({ hasText: 'Content/**' })
    assert.match(await rule.textContent(), /Content\/\*\*read1/)
    await editor.getByRole('treeitem', { name: 'Content' }).getByText('read').waitFor(WAIT)
    await page.getByRole('region', { name: 'Project Admins' }).waitFor(WAIT)
    await page.getByRole('region', { name: 'Build Access' }).waitFor(WAIT)
    await shoot(page, 'permissions')
    await editor.getByText('Active rules for Lighting').scrollIntoViewIfNeeded()
    await shoot(page, 'permissions-rules')
    // A rule is deleted only after the question, which the cancel leaves unanswered.
    await editor.getByRole('button', { name: 'Delete Content/**' }).click()
    const question = page.getByRole('dialog', { name: 'Delete Rule' })
    await question.getByText('Delete permission rule "Content/**" for group "Lighting"?').waitFor(WAIT)
    await shoot(page, 'permissions-delete-question')
    await question.getByRole('button', { name: 'Cancel' }).click()
    await question.waitFor({ state: 'detached', ...WAIT })
    await rule.waitFor(WAIT)
  })

  test('the server update runs through its steps to the new version', async () => {
    await tab(page, 'Dashboard').click()
    const banner = page.getByRole('region', { name: 'Server update' })
    await banner.getByRole('button', { name: 'Update now' }).click()
    await banner.getByText('Restart the server now? (brief downtime for everyone)').waitFor(WAIT)
    await banner.getByRole('button', { name: 'Confirm update' }).click()
    const steps = banner.getByRole('list', { name: 'Update steps' })
    await steps.waitFor(WAIT)
    await banner.getByText('Installing…').waitFor(WAIT)
    assert.equal(await steps.locator('[aria-current="step"]').textContent(), 'Installing')
    await shoot(page, 'dashboard-updating')
    // The server restarts: one read of its description fails.
    await world.control({ op: 'fault', method: 'GET', path_pattern: '/api/server-info', kind: 'status', status: 503, times: 1 })
    await steps.locator('[aria-current="step"]', { hasText: 'Restarting' }).waitFor(WAIT)
    await page.getByText('Server v1.1.0, up to date').waitFor(WAIT)
    assert.equal(await banner.count(), 0)
    await shoot(page, 'dashboard-updated')
  })
})
