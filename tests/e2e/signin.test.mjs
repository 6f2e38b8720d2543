// Sign-in, server trust, password change, accounts and settings, driven in
// chromium through the browser shell against the service's test double.
// Every screen is kept as a picture in both themes under
// <build>/test-artifacts/e2e-screens.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'

import { artefactDir, shootBothThemes, startWorld } from './harness.mjs'

const screens = artefactDir('e2e-screens')
const WAIT = { timeout: 20000 }

const shoot = (page, name) => shootBothThemes(page, screens, name)

const portOf = (server) => String(new URL(server.base_url).port)

// Waits for the default server read from the settings, so that it cannot
// overwrite what the test types.
async function signInForm(page) {
  const form = page.getByRole('form', { name: 'Sign in' })
  await form.getByLabel('Server address').and(page.locator(':not([value=""])')).waitFor(WAIT)
  return form
}

async function fillSignIn(page, username, password) {
  const form = await signInForm(page)
  await form.getByLabel('Username').fill(username)
  await form.getByLabel('Password').fill(password)
  await form.getByRole('button', { name: 'Sign in' }).click()
}

// The last character of every line but the last of the element's text, as
// the browser wrapped it.
function lineEnds(locator) {
  return locator.evaluate((element) => {
    const ends = []
    let top = null
    let previous = ''
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        const range = document.createRange()
        range.setStart(node, i)
        range.setEnd(node, i + 1)
        const at = range.getBoundingClientRect().top
        if (top !== null && at > top + 1) ends.push(previous)
        top = at
        previous = node.data[i]
      }
    }
    return ends
  })
}

// A fingerprint is compared pair by pair with the printed one: it wraps, and
// only after a colon, whatever the width of the window (at some widths a
// line holds a whole number of pairs anyway, at others it would not).
async function wrapsBetweenPairs(page, locator) {
  const size = page.viewportSize()
  try {
    for (const width of [size.width, 600, 580, 540]) {
      await page.setViewportSize({ width, height: size.height })
      const ends = await lineEnds(locator)
      assert.ok(ends.length > 0, `the fingerprint fits on one line at ${width} px: nothing to check`)
      assert.deepEqual(ends, ends.map(() => ':'), `lines end with ${JSON.stringify(ends)} at ${width} px`)
    }
  } finally {
    await page.setViewportSize(size)
  }
}

async function trustFirstContact(page, server) {
  const dialog = page.getByRole('dialog', { name: 'Verify server identity' })
  await dialog.waitFor(WAIT)
  assert.equal(await dialog.getByTestId('new-fingerprint').textContent(), server.fingerprint)
  await wrapsBetweenPairs(dialog.page(), dialog.getByTestId('new-fingerprint'))
  await dialog.getByRole('button', { name: 'Trust this server' }).click()
}

async function landsOn(page, path, heading) {
  await page.waitForURL((url) => url.pathname === path, WAIT)
  await page.getByRole('heading', { name: heading, level: 1 }).waitFor(WAIT)
}

async function logout(page) {
  await page.getByRole('button', { name: 'Logout' }).click()
  await page.getByRole('form', { name: 'Sign in' }).waitFor(WAIT)
}

const activeAccount = (page) => page.getByRole('region', { name: 'Accounts' }).locator('[aria-current="true"]')

describe('a new user on a fresh server', () => {
  let world
  let page
  before(async () => {
    world = await startWorld()
    page = await world.openPage()
  })
  after(async () => world?.stop())

  test('signs in, trusts the server it was given and lands on the workspace', async () => {
    const form = page.getByRole('form', { name: 'Sign in' })
    await form.waitFor(WAIT)
    await page.getByLabel('Port').and(page.locator(`[value="${portOf(world.server)}"]`)).waitFor(WAIT)
    assert.equal(await page.getByLabel('Server address').inputValue(), '127.0.0.1')
    await shoot(page, 'login')

    await fillSignIn(page, world.server.user, world.server.password)
    await page.getByRole('dialog', { name: 'Verify server identity' }).waitFor(WAIT)
    await shoot(page, 'trust-first-contact')
    await trustFirstContact(page, world.server)
    await landsOn(page, '/workspace', 'Workspace')
    assert.equal(await activeAccount(page).getAttribute('title'), `${world.server.user} @ 127.0.0.1:${portOf(world.server)}`)
    assert.deepEqual(await page.getByRole('navigation', { name: 'Main' }).getByRole('link').allTextContents(), [
      'Workspace',
      'Production',
      'Admin',
      'Games',
      'Settings',
    ])
    await shoot(page, 'workspace')
    // The text and code fonts come from the program's own files.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready
      return [document.fonts.check('600 16px Inter'), document.fonts.check('400 13px "JetBrains Mono"')]
    })
    assert.deepEqual(fonts, [true, true])
    for (const [link, heading, name] of [
      ['Production', 'Production', 'production'],
      ['Admin', 'Admin Panel', 'admin'],
      ['Games', 'Internal Playtesting', 'games'],
    ]) {
      await page.getByRole('link', { name: link }).click()
      await page.getByRole('heading', { name: heading, level: 1 }).waitFor(WAIT)
      await shoot(page, name)
    }
  })

  test('the settings screen applies the theme at once and stores the record on Save', async () => {
    await page.getByRole('link', { name: 'Settings' }).click()
    const theme = page.getByLabel('Theme')
    await theme.waitFor(WAIT)
    await shoot(page, 'settings')
    await theme.selectOption('light')
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false)
    // A number out of range is told under its field and saves nothing; one in range saves.
    await page.getByLabel('Parallel Uploads').fill('100')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByText('Parallel Uploads must be a whole number from 1 to 32; "100" is not.', { exact: true }).waitFor(WAIT)
    await page.getByLabel('Parallel Uploads').fill('32')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByText('Settings saved successfully').waitFor(WAIT)

    // The stored record comes back after a restart of the page.
    await page.reload()
    await landsOn(page, '/workspace', 'Workspace')
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false)
    await page.getByRole('link', { name: 'Settings' }).click()
    assert.equal(await page.getByLabel('Parallel Uploads').inputValue(), '32')
    assert.equal(await page.getByLabel('Theme').inputValue(), 'light')

    // "System" follows the system's colour scheme, also when it changes later.
    const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'))
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.getByLabel('Theme').selectOption('system')
    assert.equal(await dark(), true)
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByText('Settings saved successfully').waitFor(WAIT)
    await page.emulateMedia({ colorScheme: 'light' })
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'), null, WAIT)
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'), null, WAIT)

    await page.getByLabel('Theme').selectOption('dark')
    await page.getByRole('button', { name: 'Save' }).click()
    // The message of the save before is still shown: ask the backend instead.
    const storedTheme = () =>
      page.evaluate(async () => (await window.__QUARVELL__.invoke_command('get_settings', '{}')).theme)
    for (const end = Date.now() + WAIT.timeout; (await storedTheme()) !== 'dark'; ) {
      assert.ok(Date.now() < end, 'the theme was not stored')
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
  })

  test("the default server is the signed-in account's: its port field empties and takes what is typed, and another server is refused", async () => {
    await page.getByRole('link', { name: 'Settings' }).click()
    const port = page.getByLabel('Default port')
    await port.waitFor(WAIT)
    const own = await port.inputValue()
    await port.click()
    await page.keyboard.press('ControlOrMeta+A')
    await page.keyboard.press('Backspace')
    assert.equal(await port.inputValue(), '')
    await page.keyboard.type('44209', { delay: 20 })
    assert.equal(await port.inputValue(), '44209')
    await page.getByRole('button', { name: 'Save' }).click()
    const refusal = page.getByRole('alert')
    await refusal.waitFor(WAIT)
    assert.match(await refusal.textContent(), /add or switch accounts from Accounts\. Nothing was saved\.$/)
    const stored = await page.evaluate(async () => (await window.__QUARVELL__.invoke_command('get_settings', '{}')).default_server_url)
    assert.equal(new URL(stored).port, own)
    // The session still reaches its own server.
    await page.getByRole('link', { name: 'Production' }).click()
    await page.getByRole('combobox', { name: 'Repository' }).waitFor(WAIT)
  })

  test('a second account is added and activated; accounts switch, sign out, sign in again and are forgotten', async () => {
    const accounts = page.getByRole('region', { name: 'Accounts' })
    await accounts.getByRole('button', { name: 'Add account' }).click()
    const dialog = page.getByRole('dialog', { name: 'Add account' })
    await dialog.waitFor(WAIT)
    await dialog.getByLabel('Server address').fill(`127.0.0.1:${portOf(world.server)}`)
    // Typed whole, the address is split into host and port once the field is left.
    await dialog.getByLabel('Server address').blur()
    assert.equal(await dialog.getByLabel('Server address').inputValue(), '127.0.0.1')
    assert.equal(await dialog.getByLabel('Port').inputValue(), portOf(world.server))
    await dialog.getByLabel('Username').fill('artist')
    await dialog.getByLabel('Password').fill('artist-password')
    await shoot(page, 'add-account')
    // The server is trusted already: no prompt, the page reloads with the new account active.
    await dialog.getByRole('button', { name: 'Sign in' }).click()
    await activeAccount(page).and(page.getByTitle(/^artist @/)).waitFor(WAIT)
    await landsOn(page, '/workspace', 'Workspace')
    // An ordinary role: no administration entry.
    await page.getByRole('link', { name: 'Settings' }).waitFor(WAIT)
    assert.equal(await page.getByRole('link', { name: 'Admin' }).count(), 0)
    await shoot(page, 'accounts')

    await accounts.getByTitle(new RegExp(`^${world.server.user} @`)).click()
    await activeAccount(page).and(page.getByTitle(new RegExp(`^${world.server.user} @`))).waitFor(WAIT)
    await page.getByRole('link', { name: 'Admin' }).waitFor(WAIT)

    // Signing out the other account keeps this one; a signed-out account can be forgotten.
    const artist = accounts.getByRole('listitem').filter({ has: page.getByTitle(/^artist @/) })
    await artist.hover()
    await artist.getByRole('button', { name: 'Sign out this account' }).click()
    await accounts.getByTitle(/^artist @.*\(signed out\)$/).waitFor(WAIT)
    await shoot(page, 'accounts-signed-out')

    // Clicking a signed-out account signs it in again (the form knows server and user).
    await accounts.getByTitle(/^artist @.*\(signed out\)$/).click()
    const again = page.getByRole('dialog', { name: 'Sign in again' })
    await again.waitFor(WAIT)
    assert.equal(await again.getByLabel('Username').inputValue(), 'artist')
    assert.equal(await again.getByLabel('Password').evaluate((e) => e === document.activeElement), true, 'the password takes the focus')
    assert.equal(await again.getByLabel('Port').inputValue(), portOf(world.server))
    await again.getByLabel('Password').fill('artist-password')
    await again.getByRole('button', { name: 'Sign in' }).click()
    await activeAccount(page).and(page.getByTitle(/^artist @/)).waitFor(WAIT)

    // Back to the first account, then the artist signs out and is forgotten.
    await accounts.getByTitle(new RegExp(`^${world.server.user} @`)).click()
    await activeAccount(page).and(page.getByTitle(new RegExp(`^${world.server.user} @`))).waitFor(WAIT)
    await artist.hover()
    await artist.getByRole('button', { name: 'Sign out this account' }).click()
    await accounts.getByTitle(/^artist @.*\(signed out\)$/).waitFor(WAIT)
    await artist.hover()
    await artist.getByRole('button', { name: 'Forget this account' }).click()
    await artist.waitFor({ state: 'detached', ...WAIT })
    await activeAccount(page).and(page.getByTitle(new RegExp(`^${world.server.user} @`))).waitFor(WAIT)
  })

  test("the page and the window take each account's theme whenever it becomes active", async () => {
    const accounts = page.getByRole('region', { name: 'Accounts' })
    const pageTheme = async () => ((await page.evaluate(() => document.documentElement.classList.contains('dark'))) ? 'dark' : 'light')
    const bothIn = async (theme) => {
      await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark', WAIT)
      assert.equal(await world.windowTheme(), theme)
    }
    const accountOf = (user) => accounts.getByTitle(new RegExp(`^${user} @`))
    // The first account keeps its dark theme; the artist signs in again and chooses light.
    assert.equal(await pageTheme(), 'dark')
    await accounts.getByRole('button', { name: 'Add account' }).click()
    const dialog = page.getByRole('dialog', { name: 'Add account' })
    await dialog.getByLabel('Server address').fill(`127.0.0.1:${portOf(world.server)}`)
    await dialog.getByLabel('Username').fill('artist')
    await dialog.getByLabel('Password').fill('artist-password')
    await dialog.getByRole('button', { name: 'Sign in' }).click()
    await activeAccount(page).and(page.getByTitle(/^artist @/)).waitFor(WAIT)
    await landsOn(page, '/workspace', 'Workspace')
    await page.getByRole('link', { name: 'Settings' }).click()
    await page.getByLabel('Theme').selectOption('light')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByText('Settings saved successfully').waitFor(WAIT)
    await bothIn('light')

    // A switch of account reloads the page in the other account's theme; the window follows.
    await accountOf(world.server.user).click()
    await activeAccount(page).and(accountOf(world.server.user)).waitFor(WAIT)
    await bothIn('dark')
    await shoot(page, 'theme-after-switch')
    // Its sign-out hands over to the artist.
    await page.getByRole('button', { name: 'Logout' }).click()
    await activeAccount(page).and(page.getByTitle(/^artist @/)).waitFor(WAIT)
    await bothIn('light')
    // The last sign-out leaves the sign-in screen as it was; a sign-in without a reload takes the account's theme.
    await logout(page)
    await fillSignIn(page, world.server.user, world.server.password)
    await landsOn(page, '/workspace', 'Workspace')
    await bothIn('dark')
  })
})

describe('refusals, roles, a temporary password and a changed certificate', () => {
  let world
  let page
  before(async () => {
    world = await startWorld({
      serverArgs: ['--user', 'tess:tess-password:playtester', '--user', 'newbie:temp-pass-1:user:must-change'],
    })
    page = await world.openPage()
  })
  after(async () => world?.stop())

  test('a wrong password is refused as wrong credentials, not as an expired session', async () => {
    await fillSignIn(page, 'tess', 'not-her-password')
    await trustFirstContact(page, world.server)
    const error = page.getByRole('alert')
    await error.waitFor(WAIT)
    assert.equal(await error.textContent(), 'Incorrect username or password.')
    await shoot(page, 'login-wrong-password')
  })

  test('a playtester lands on the games screen and is kept there', async () => {
    await fillSignIn(page, 'tess', 'tess-password')
    await landsOn(page, '/games', 'Internal Playtesting')
    assert.deepEqual(await page.getByRole('navigation', { name: 'Main' }).getByRole('link').allTextContents(), ['Games'])
    await page.goto(new URL('/workspace', world.client.url).href)
    await landsOn(page, '/games', 'Internal Playtesting')
    await shoot(page, 'games-playtester')
    await logout(page)
  })

  test('a temporary password must be changed first, then the user signs in with the new one', async () => {
    await fillSignIn(page, 'newbie', 'temp-pass-1')
    const form = page.getByRole('form', { name: 'Set a new password' })
    await form.waitFor(WAIT)
    // A wrong current password is wrong credentials: the session goes on.
    await form.getByLabel('Current password').fill('not-the-temp-pass')
    await form.getByLabel('New password', { exact: true }).fill('fresh-pass-2')
    await form.getByLabel('Confirm new password').fill('fresh-pass-2')
    await form.getByRole('button', { name: 'Update password' }).click()
    await form.getByRole('alert').and(page.getByText('Incorrect username or password.')).waitFor(WAIT)
    await shoot(page, 'password-change-wrong-current')
    await form.getByLabel('Current password').fill('temp-pass-1')
    await form.getByLabel('New password', { exact: true }).fill('fresh-pass-2')
    await form.getByLabel('Confirm new password').fill('fresh-pass-3')
    await form.getByRole('button', { name: 'Update password' }).click()
    assert.equal(await form.getByRole('alert').textContent(), 'Passwords do not match.')
    await shoot(page, 'password-change')
    await form.getByLabel('Confirm new password').fill('fresh-pass-2')
    await form.getByRole('button', { name: 'Update password' }).click()

    await page.getByText('Password updated. Please sign in with your new password.').waitFor(WAIT)
    await shoot(page, 'login-password-updated')
    await fillSignIn(page, 'newbie', 'fresh-pass-2')
    await landsOn(page, '/workspace', 'Workspace')
    await logout(page)
  })

  test('a changed certificate shows the mismatch; trusting the new fingerprint signs in', async () => {
    // Another server on the same host presents another certificate under the same pin.
    const other = await world.startServer()
    await signInForm(page)
    assert.notEqual(other.fingerprint, world.server.fingerprint)
    await page.getByLabel('Port').fill(portOf(other))
    await fillSignIn(page, other.user, other.password)
    const dialog = page.getByRole('dialog', { name: 'Server identity changed' })
    await dialog.waitFor(WAIT)
    const text = await dialog.textContent()
    assert.ok(text.includes(`Previously trusted:${world.server.fingerprint}`), text)
    assert.equal(await dialog.getByTestId('new-fingerprint').textContent(), other.fingerprint)
    await wrapsBetweenPairs(dialog.page(), dialog.getByTestId('new-fingerprint'))
    await wrapsBetweenPairs(dialog.page(), dialog.getByTestId('previous-fingerprint'))
    await shoot(page, 'trust-mismatch')
    await dialog.getByRole('button', { name: 'Trust new fingerprint' }).click()
    await landsOn(page, '/workspace', 'Workspace')
  })

  test("Add account's typed values, kept under the server's identity question that Escape closes, keep Escape from closing the form", async () => {
    // A server of yet another certificate on the same host: its identity is asked.
    const third = await world.startServer()
    const accounts = page.getByRole('region', { name: 'Accounts' })
    await accounts.getByRole('button', { name: 'Add account' }).click()
    const dialog = page.getByRole('dialog', { name: 'Add account' })
    // The default server filled in first, so that it cannot overwrite what is typed.
    await dialog.getByLabel('Server address').and(page.locator(':not([value=""])')).waitFor(WAIT)
    // Real keys, as a user types them.
    const typeInto = async (label, text) => {
      await dialog.getByLabel(label, { exact: true }).click()
      await page.keyboard.press('ControlOrMeta+A')
      await page.keyboard.type(text, { delay: 20 })
    }
    await typeInto('Server address', '127.0.0.1')
    await typeInto('Port', portOf(third))
    await typeInto('Username', 'visitor')
    await typeInto('Password', 'visitor-password')
    const typed = async () => Promise.all(['Server address', 'Port', 'Username', 'Password'].map((label) => dialog.getByLabel(label, { exact: true }).inputValue()))
    const values = ['127.0.0.1', portOf(third), 'visitor', 'visitor-password']
    assert.deepEqual(await typed(), values)
    await dialog.getByRole('button', { name: 'Sign in' }).click()
    // The question, put up by the answer, holds the keys: Escape closes it.
    const question = page.getByRole('dialog', { name: 'Server identity changed' })
    await question.waitFor(WAIT)
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Server identity changed', null, WAIT)
    await page.keyboard.press('Escape')
    await question.waitFor({ state: 'detached', ...WAIT })
    // The form under it, with what was typed.
    const password = dialog.getByLabel('Password', { exact: true })
    await password.waitFor(WAIT)
    assert.deepEqual(await typed(), values)
    await password.press('Escape')
    await shoot(page, 'add-account-after-identity-cancelled')
    assert.equal(await dialog.count(), 1, 'Escape closed the form and lost what was typed')
    assert.deepEqual(await typed(), values)
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    await dialog.waitFor({ state: 'detached', ...WAIT })
  })
})

