// The end-to-end harness: starts the service's test double and the client's
// browser shell on free loopback ports, each with its own throwaway home, and
// drives the page with Debian's chromium through playwright-core. Everything
// it starts is stopped by `stop()`.
//
//   const world = await startWorld()
//   const page = await world.openPage()
//   ...
//   await world.stop()
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN (default: build/test);
// the browser: CHROMIUM_PATH, else `chromium` on PATH.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')
const require = createRequire(join(root, 'ui', 'package.json'))
const { chromium } = require('playwright-core')

const buildDir = process.env.QUARVELL_BUILD_DIR ?? join(root, 'build', 'test')
const clientBin = process.env.QUARVELL_BIN ?? join(buildDir, 'src', 'main', 'quarvell')
const fakeServerBin = process.env.QUARVELL_FAKE_SERVER_BIN ?? join(buildDir, 'tests', 'fake_server', 'quarvell-fake-server')

// Where a test keeps its pictures (a folder of the build, never committed),
// emptied first so that a picture of an earlier run cannot pass for this one's.
export function artefactDir(name) {
  const dir = join(buildDir, 'test-artifacts', name)
  rmSync(dir, { recursive: true, force: true })
  mkdirSync(dir, { recursive: true })
  return dir
}

// Keeps the page as it is now as two pictures in `dir`, dark and light (the
// class "dark" on the root element, which is what the theme setting switches),
// and leaves the theme as it found it. Transitions are run to their end, so no
// colour is caught half-way.
export async function shootBothThemes(page, dir, name) {
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
  for (const dark of [true, false]) {
    await page.evaluate((d) => document.documentElement.classList.toggle('dark', d), dark)
    await page.screenshot({ path: join(dir, `${name}-${dark ? 'dark' : 'light'}.png`), animations: 'disabled' })
  }
  await page.evaluate((d) => document.documentElement.classList.toggle('dark', d), wasDark)
}

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim()
  } catch {
    throw new Error('chromium not found: install Debian\'s chromium or set CHROMIUM_PATH')
  }
}

// The programs started here that have not ended: killed when this process
// ends, however it ends short of SIGKILL (a failed step, an uncaught
// exception, SIGINT, SIGTERM, SIGHUP), so that none outlives a test or a
// page benchmark holding its output open.
const running = new Set()
process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL')
})
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]])
  process.once(signal, () => process.exit(128 + number))

// Starts `bin` and resolves with its first stdout line parsed as JSON, and a
// function that writes a line to its input and resolves with the next line of
// its output parsed as JSON (with `control`, the input is a pipe).
export function startProgram(bin, args, env, label, control = false, readySeconds = 20) {
  return new Promise((resolveReady, reject) => {
    const child = spawn(bin, args, { env, stdio: [control ? 'pipe' : 'ignore', 'pipe', 'pipe'] })
    running.add(child)
    child.once('exit', () => running.delete(child))
    let stderr = ''
    child.stderr.on('data', (chunk) => {
      stderr += chunk
      if (process.env.E2E_VERBOSE) process.stderr.write(`[${label}] ${chunk}`)
    })
    const timer = setTimeout(() => {
      // Not ours to keep: nothing else would stop it, and its open output
      // would hold the test run until the runner's own time limit.
      child.kill('SIGKILL')
      reject(new Error(`${label} did not get ready in ${String(readySeconds)} s:\n${stderr}`))
    }, readySeconds * 1000)
    child.on('error', (e) => {
      clearTimeout(timer)
      reject(new Error(`${label} could not start (${bin}): ${e.message}`))
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`${label} exited with ${code} before it was ready:\n${stderr}`))
    })
    const lines = createInterface({ input: child.stdout })
    const waiting = []
    lines.on('line', (line) => waiting.shift()?.(line))
    waiting.push((line) => {
      clearTimeout(timer)
      const send = (object) =>
        new Promise((answered) => {
          waiting.push((reply) => answered(JSON.parse(reply)))
          child.stdin.write(`${JSON.stringify(object)}\n`)
        })
      resolveReady({ child, ready: JSON.parse(line), stderr: () => stderr, send })
    })
  })
}

function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((done) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
    child.once('exit', () => {
      clearTimeout(timer)
      done()
    })
    child.kill('SIGTERM')
  })
}

// `settings`: extra lines of the client's config.toml (TOML text);
// `serverArgs`: extra arguments of the test double (`--user …`);
// `serverReadySeconds`: how long its start may take (a seed of 100,000
// files on a busy machine takes longer than the default).
// `world.control(line)` changes the running test double (see
// tests/fake_server/control.h) and resolves with its answer.
/**
 * Signs the demo user in on the sign-in screen the world opens with, trusts
 * the test double's certificate and waits for the empty workspace screen.
 */
export async function signIn(world, page) {
  const WAIT = { timeout: 30000 }
  const form = page.getByRole('form', { name: 'Sign in' })
  await form.getByLabel('Server address').and(page.locator(':not([value=""])')).waitFor(WAIT)
  await form.getByLabel('Username').fill(world.server.user)
  await form.getByLabel('Password').fill(world.server.password)
  await form.getByRole('button', { name: 'Sign in' }).click()
  const trust = page.getByRole('dialog', { name: 'Verify server identity' })
  await trust.waitFor(WAIT)
  await trust.getByRole('button', { name: 'Trust this server' }).click()
  await page.getByText('No repository selected').waitFor(WAIT)
}

/**
 * Clones the repository `name` through the Open Repository dialog into
 * `<home>/projects` and returns the workspace folder. `answers` are queued
 * dialog answers the clone asks after the folder (for example a declined
 * engine question).
 */
export async function cloneRepository(world, page, name, { download = true, answers = [] } = {}) {
  const WAIT = { timeout: 30000 }
  await page.getByRole('button', { name: 'Open Repository' }).click()
  const dialog = page.getByRole('dialog', { name: 'Open Repository' })
  const card = dialog.getByRole('listitem', { name, exact: true })
  await card.waitFor(WAIT)
  if (!download) await dialog.getByLabel('Download files after clone').uncheck()
  const parent = join(world.home, 'projects')
  mkdirSync(parent, { recursive: true })
  await world.queueDialogAnswer('folder', parent)
  for (const [kind, value] of answers) await world.queueDialogAnswer(kind, value)
  await card.getByRole('button', { name: 'Clone', exact: true }).click()
  await dialog.waitFor({ state: 'detached', ...WAIT })
  return join(parent, name)
}

// The page code of an Enter between a reply and the next frame (enter_again.js).
const enterAgainText = readFileSync(join(here, 'enter_again.js'), 'utf8')

/**
 * The page's next reply of `command` comes with one more Enter in the field
 * `selector`, pressed before the page can draw again (see enter_again.js);
 * `window.__enterAgain.value` is what the field showed at that press.
 */
export async function enterAgainBeforeTheFrame(page, command, selector) {
  await page.evaluate(`${enterAgainText}\nenterAgainBeforeTheFrame(${JSON.stringify(command)}, ${JSON.stringify(selector)})`)
}

// The launcher's id of the stand-in engine, for a project's EngineAssociation.
export const FAKE_ENGINE_GUID = '{8C2B0D4E-1F3A-4B5C-9D6E-7F8091A2B3C4}'

/**
 * A stand-in engine 5.3 in `<home>/engines/UE_5.3`, listed in the launcher's
 * `Install.ini` under FAKE_ENGINE_GUID: its GenerateProjectFiles.sh says so,
 * and its Build.sh says what it builds, runs `build(root)` (lines of a shell
 * script, given the engine folder) and ends with "Build succeeded". Returns
 * the engine folder.
 */
export function installFakeEngine(world, build) {
  const root = join(world.home, 'engines', 'UE_5.3')
  const scripts = join(root, 'Engine', 'Build', 'BatchFiles', 'Linux')
  mkdirSync(scripts, { recursive: true })
  mkdirSync(join(root, 'Engine', 'Binaries', 'Linux'), { recursive: true })
  writeFileSync(join(root, 'Engine', 'Build', 'Build.version'), JSON.stringify({ MajorVersion: 5, MinorVersion: 3 }))
  const script = (path, lines) => {
    writeFileSync(path, ['#!/bin/sh', ...lines, ''].join('\n'))
    chmodSync(path, 0o755)
  }
  script(join(scripts, 'GenerateProjectFiles.sh'), ['echo "Generating project files"'])
  script(join(scripts, 'Build.sh'), ['echo "Building $1 for $2 $3"', ...build(root), 'echo "Build succeeded"'])
  const launcher = join(world.home, '.config', 'Epic', 'UnrealEngine')
  mkdirSync(launcher, { recursive: true })
  writeFileSync(join(launcher, 'Install.ini'), `[Installations]\n${FAKE_ENGINE_GUID}=${root}\n`)
  return root
}

export async function startWorld({ settings = '', serverArgs = [], serverReadySeconds = 20 } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'quarvell-e2e-'))
  const runtime = join(home, 'run')
  mkdirSync(runtime, { mode: 0o700 })
  const configDir = join(home, '.config', 'com.quarvell.Quarvell')
  const started = []
  const stop = async () => {
    for (const item of started.reverse()) await item.stop()
    rmSync(home, { recursive: true, force: true })
  }
  try {
    const startServer = async (args) => {
      const server = await startProgram(
        fakeServerBin,
        ['--port', '0', '--seed-demo', '--control-stdin', ...args],
        process.env,
        'fake-server',
        true,
        serverReadySeconds,
      )
      started.push({ stop: () => stopProgram(server.child) })
      return server
    }
    const server = await startServer(serverArgs)

    const vendorCa = join(home, 'vendor-ca.pem')
    writeFileSync(vendorCa, server.ready.certificate_pem)
    mkdirSync(configDir, { recursive: true })
    writeFileSync(
      join(configDir, 'config.toml'),
      `default_server_url = ${JSON.stringify(server.ready.base_url)}\n${settings}`,
    )
    const env = {
      ...process.env,
      // No Secret Service: test tokens never reach the keyring of the person
      // running the tests, the keychain fails at once (a bus socket that does
      // not exist) instead of at its time limit, and the token store falls
      // back to the settings file. Without DISPLAY nothing autolaunches a bus.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-session-bus')}`,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local', 'share'),
      XDG_RUNTIME_DIR: runtime,
      NO_COLOR: '1',
      // The vendor's download host (engine plug-in checks, the client's
      // update feed, the server release manifest) is the double, trusted through its certificate, so no
      // test reaches the real one. The double publishes no client release
      // unless a test adds one, so the updater banner shows the version line.
      QUARVELL_TEST_VENDOR_URL: server.ready.base_url,
      QUARVELL_TEST_VENDOR_CA: vendorCa,
    }
    delete env.DISPLAY
    const client = await startProgram(clientBin, ['--test-browser-shell'], env, 'client')
    started.push({ stop: () => stopProgram(client.child) })

    const browser = await chromium.launch({
      executablePath: chromiumPath(),
      // Its profile, crash reports and caches go to the throwaway home too.
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') },
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    })
    started.push({ stop: () => browser.close() })

    return {
      home,
      server: server.ready,
      client: client.ready,
      async control(line) {
        const reply = await server.send(line)
        if (!reply.ok) throw new Error(`test double control ${JSON.stringify(line)}: ${reply.error}`)
        return reply
      },
      clientLog: client.stderr,
      browser,
      // Another test double on the same host: another certificate, the same pin key.
      async startServer(args = []) {
        return (await startServer(args)).ready
      },
      async openPage() {
        const page = await browser.newPage({ viewport: { width: 1200, height: 800 } })
        await page.goto(client.ready.start_url)
        return page
      },
      // The theme the window was last told to follow (null before the first):
      // what the desktop window's native pop-ups are drawn in.
      async windowTheme() {
        const response = await fetch(`${client.ready.url}__quarvell/test/theme`, {
          headers: { 'X-Quarvell-Token': client.ready.token },
        })
        if (!response.ok) throw new Error(`asking the window's theme failed: ${response.status}`)
        return response.json()
      },
      // Answers for the next folder picker (a path or null) or yes/no question.
      async queueDialogAnswer(kind, value) {
        const response = await fetch(`${client.ready.url}__quarvell/test/dialog-answers`, {
          method: 'POST',
          headers: { 'X-Quarvell-Token': client.ready.token, 'Content-Type': 'application/json' },
          body: JSON.stringify({ kind, value }),
        })
        if (!response.ok) throw new Error(`queueing a dialog answer failed: ${response.status}`)
      },
      stop,
    }
  } catch (failure) {
    await stop()
    throw failure
  }
}
