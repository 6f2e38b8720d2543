// The page in the browser shell, against the service's test double.
import { test } from 'node:test'
import assert from 'node:assert/strict'

import { startWorld } from './harness.mjs'

// The sign-in form, once the page has started and read the settings.
async function signInForm(page) {
  const form = page.getByRole('form', { name: 'Sign in' })
  await form.waitFor({ timeout: 20000 })
  return form
}

test('the page loads in the browser shell and offers the default server from the settings', async () => {
  const world = await startWorld()
  try {
    const page = await world.openPage()
    await signInForm(page)
    const port = String(new URL(world.server.base_url).port)
    await page.getByLabel('Port').and(page.locator(`[value="${port}"]`)).waitFor({ timeout: 20000 })
    assert.equal(await page.getByLabel('Server address').inputValue(), '127.0.0.1')
  } finally {
    await world.stop()
  }
})

test('the bridge answers commands with their values, refuses unknown names and shell calls outside the table', async () => {
  const world = await startWorld()
  try {
    const page = await world.openPage()
    await signInForm(page)
    const outcome = await page.evaluate(async () => {
      const shell = window.__QUARVELL__
      const refusal = async (name, args = '{}') => {
        try {
          return `resolved ${await shell.invoke_command(name, args)}`
        } catch (failure) {
          return String(failure)
        }
      }
      return {
        unknown: await refusal('Get_settings'),
        acl: await refusal('plugin:fs|read_file'),
        missing: await refusal('save_settings'),
        version: await shell.invoke_command('plugin:app|version', '{}'),
        settings: await shell.invoke_command('get_settings', '{}'),
      }
    })
    assert.equal(outcome.unknown, 'Command Get_settings not found')
    assert.equal(outcome.acl, 'Command plugin:fs|read_file not allowed by ACL')
    assert.equal(
      outcome.missing,
      'invalid args `settings` for command `save_settings`: command save_settings missing required key settings',
    )
    // Replies arrive as the values themselves, never as JSON text to parse again.
    assert.equal(outcome.version, '1.6.86')
    assert.equal(typeof outcome.settings, 'object')
    assert.equal(typeof outcome.settings.theme, 'string')
  } finally {
    await world.stop()
  }
})

test('dialog answers queued by the test reach the page', async () => {
  const world = await startWorld()
  try {
    const page = await world.openPage()
    await signInForm(page)
    await world.queueDialogAnswer('folder', '/tmp/some folder')
    await world.queueDialogAnswer('ask', false)
    const answers = await page.evaluate(async () => {
      const shell = window.__QUARVELL__
      const folder = await shell.invoke_command('plugin:dialog|open', JSON.stringify({ options: { directory: true } }))
      const confirmed = await window.confirm('Delete?')
      return { folder, confirmed }
    })
    assert.deepEqual(answers, { folder: '/tmp/some folder', confirmed: false })
  } finally {
    await world.stop()
  }
})

test('requests without the token or from another origin are refused', async () => {
  const world = await startWorld()
  try {
    const url = world.client.url
    const call = JSON.stringify({ name: 'get_settings', args: '{}' })
    assert.equal((await fetch(url)).status, 403)
    assert.equal((await fetch(`${url}__quarvell/invoke`, { method: 'POST', body: call })).status, 403)
    const foreign = await fetch(`${url}__quarvell/invoke`, {
      method: 'POST',
      body: call,
      headers: { 'X-Quarvell-Token': world.client.token, Origin: 'http://127.0.0.1:9' },
    })
    assert.equal(foreign.status, 403)
    const page = await world.browser.newPage()
    const response = await page.goto(url)
    assert.equal(response.status(), 403)
  } finally {
    await world.stop()
  }
})

// Calls a command through the page's bridge: {ok, text} with the reply's value
// as JSON text or the rejection's text.
function invoke(page, name, args = {}) {
  return page.evaluate(
    async ([name, args]) => {
      try {
        return { ok: true, text: JSON.stringify(await window.__QUARVELL__.invoke_command(name, JSON.stringify(args))) }
      } catch (failure) {
        return { ok: false, text: String(failure) }
      }
    },
    [name, args],
  )
}

test('signing in to an unknown server asks for its pin, then succeeds once the server is trusted', async () => {
  const world = await startWorld()
  try {
    const page = await world.openPage()
    await signInForm(page)
    const url = world.server.base_url
    assert.match(url, /^https:\/\/127\.0\.0\.1:/)
    const credentials = { serverUrl: url, username: world.server.user, password: world.server.password }

    const refused = await invoke(page, 'login', credentials)
    assert.equal(refused.ok, false)
    assert.match(refused.text, /quarvell-pinning: NO_PIN/)
    assert.equal(JSON.parse(refused.text).code, 'NETWORK_ERROR')
    assert.equal((await invoke(page, 'check_auth')).text, 'false')

    // What the page does on NO_PIN: ask the server who it is, pin what it reports.
    const fetched = await invoke(page, 'fetch_server_fingerprint', { url })
    assert.equal(fetched.ok, true, fetched.text)
    const report = JSON.parse(fetched.text)
    const fingerprint = report.fingerprint_from_handshake || report.server_reported_fingerprint || ''
    assert.equal(fingerprint, world.server.fingerprint)
    assert.equal(report.host, '127.0.0.1')
    assert.deepEqual(await invoke(page, 'trust_server', { url, fingerprint }), { ok: true, text: 'null' })

    const signedIn = await invoke(page, 'login', credentials)
    assert.equal(signedIn.ok, true, signedIn.text)
    assert.equal(JSON.parse(signedIn.text).username, world.server.user)
    assert.equal((await invoke(page, 'check_auth')).text, 'true')
    const accounts = JSON.parse((await invoke(page, 'list_accounts')).text)
    assert.equal(accounts.length, 1)
    assert.equal(accounts[0].server_url, url)
    assert.equal(accounts[0].username, world.server.user)
    assert.equal(accounts[0].signed_in, true)
    assert.equal(accounts[0].active, true)

    assert.deepEqual(await invoke(page, 'logout'), { ok: true, text: 'null' })
    assert.equal((await invoke(page, 'check_auth')).text, 'false')
    const after = JSON.parse((await invoke(page, 'list_accounts')).text)
    assert.deepEqual(
      after.map((a) => [a.username, a.signed_in]),
      [[world.server.user, false]],
    )
  } finally {
    await world.stop()
  }
})
