// A kill loop: attacks the client as a tester from outside would, by cutting
// its commands with `kill -9` while an editor keeps saving, and checks that no
// save is lost and that the user's locks stay where the workspaces say.
// Random by design, so it is no ctest test; run it by hand.
//
//   node tests/stress/kill_loop.mjs [--rounds 100] [--seed 7] [--dir /tmp/kl-1] [--max-kill-ms 400]
//
// Programs: QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN, else those of
// QUARVELL_BUILD_DIR (default build/test: the sanitizer build; a release
// build works as well). Several loops may run at once, each with its own
// --dir and --seed (ports are free ones). A round that breaks a check keeps
// its evidence in <dir>/fail-<round>/ (the two workspace folders, both
// profiles' settings, the round's log); the summary is the last line.
//
// The world: the service's test double with users alice and bob and one
// repository of 20 small text files. Profile A (its own HOME) signs in as
// alice and clones the repository twice (ws1, ws2); profile B (another HOME)
// signs in as alice and opens ws1 too. Commands go to each client's page
// dispatch over the browser shell (POST /__quarvell/invoke with the shell's
// token), as the page sends them, naming the workspace by `workspaceId`.
//
// Each round: one process and one of its workspaces, a command among sync
// (full, selective, or a Force Sync: sync_paths_at_risk then a forced
// selective sync with that answer), check-out, revert, release_lock,
// check-in and the file list, on 1-3 random files; a kill -9 of that process
// at a random moment in [0, N] ms (N follows the commands' times so that
// about half are cut), sometimes with a held delay at the double on the
// request that changes its state (the server then acts after the client
// died). Sometimes a second command follows on another workspace, on the
// same files, before anything settled the first (on the other process when
// the first was killed), or runs at the same time on the other process,
// with its own kill. Each killed process is started again and restores its
// session (try_restore_auth, restore_open_tabs).
// Meanwhile the saver saves random files of both folders every few ms: an
// append of a unique line, or an editor's save (whole content plus the line
// to a temporary name, renamed over the file). It saves only writable files,
// but sometimes makes a read-only one writable first (an edit offline).
// Between rounds bob locks a free file, commits a new revision of it, and
// releases it (or keeps it for a while).
//
// Oracles, checked after each round once every workspace of both processes
// ran a file list (which settles asked locks):
//  (a) saves: each logged save's token is in its file on disk, or in some
//      revision of that file on the server. Exempt: saves to a file made
//      before a revert or a Force Sync of it in that folder started (the user
//      asked to drop them). While such a command runs, the saver leaves its
//      files alone, so the exemption is exact; for a Force Sync the pause
//      ends when the question's answer comes, and later saves must survive
//      (the consent's stamps protect them).
//  (b) locks: each lock alice holds on the server is named by the check-out
//      list of at most one folder (never both), and its file is writable
//      there; a file list never shows "checked out here" (status "locked", no other
//      holder) without alice's lock or without a list naming it. Counted,
//      not failed: a list entry whose lock is gone (release_lock leaves the
//      list as it is, by design), and a lock of alice's that no list names
//      ("orphan"), as long as no view shows it checked out here.
//  (c) no workspace gives back or commits over a lock it did not take: each
//      of alice's locks that ends, and each of her commits, is put down to
//      the one call that ran (the round's command, the restart, or one file
//      list; two commands run together count for both folders); the lock
//      must then have been named by the lists or the asked file of that
//      folder before the call, or agreed to (the paths of a revert's
//      releaseElsewhere, of a Force Sync's consent).
// A broken lock state is reported in the round it appears, not again while
// it lasts. Client logs (with any sanitizer report) are in <dir>/logs.
import { spawn } from 'node:child_process'
import {
  appendFileSync, chmodSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync,
  statSync, writeFileSync,
} from 'node:fs'
import { request as httpsRequest } from 'node:https'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

import { startProgram } from '../e2e/harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')
const buildDir = process.env.QUARVELL_BUILD_DIR ?? join(root, 'build', 'test')
const clientBin = process.env.QUARVELL_BIN ?? join(buildDir, 'src', 'main', 'quarvell')
const serverBin = process.env.QUARVELL_FAKE_SERVER_BIN ?? join(buildDir, 'tests', 'fake_server', 'quarvell-fake-server')

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`)
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback
}
const ROUNDS = Number(option('rounds', '100'))
const SEED = Number(option('seed', String(Date.now() % 100000)))
const DIR = resolve(option('dir', `/tmp/kill-loop-${SEED}`))
let maxKillMs = Number(option('max-kill-ms', '400'))
const FILES = Array.from({ length: 20 }, (_, i) => `F/f${String(i).padStart(2, '0')}.txt`)

// A small seeded generator (mulberry32), so a seed replays the same choices.
let rngState = SEED >>> 0
function random() {
  rngState = (rngState + 0x6d2b79f5) >>> 0
  let t = rngState
  t = Math.imul(t ^ (t >>> 15), t | 1)
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}
const pick = (list) => list[Math.floor(random() * list.length)]
const pickSome = (list, most) => {
  const n = 1 + Math.floor(random() * most)
  return [...new Set(Array.from({ length: n }, () => pick(list)))]
}
const sleep = (ms) => new Promise((done) => setTimeout(done, ms))
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000 // ms, monotonic

rmSync(DIR, { recursive: true, force: true })
mkdirSync(join(DIR, 'logs'), { recursive: true })
const roundLog = []
const log = (line) => {
  roundLog.push(`${now().toFixed(1)} ${line}`)
  if (process.env.KILL_LOOP_VERBOSE) console.log(line)
}

// --- processes --------------------------------------------------------------

// The harness's start of a program, its output kept in <dir>/logs/<label>.log
// once it ends (a killed client's too).
async function startLogged(bin, args, env, label, control) {
  const started = await startProgram(bin, args, env, label, control, 60)
  started.child.once('exit', () => writeFileSync(join(DIR, 'logs', `${label}.log`), started.stderr()))
  return started
}

const server = await startLogged(
  serverBin,
  ['--port', '0', '--control-stdin', '--user', 'alice:alice-pw:user', '--user', 'bob:bob-pw:user'],
  process.env, 'server', true)
const baseUrl = server.ready.base_url
async function control(line) {
  const reply = await server.send(line)
  if (!reply.ok) throw new Error(`control ${JSON.stringify(line)}: ${reply.error}`)
  return reply
}
const repo = (await control({ op: 'add_repository', name: 'Kill' })).id
for (const [i, path] of FILES.entries()) await control({ op: 'put_file', repository_id: repo, path, content: `base ${i}\n` })

// The double's REST API, as bob (his locks and the observer's reads).
function rest(method, path, body, token) {
  return new Promise((done, fail) => {
    const url = new URL(path, baseUrl)
    const data = body === undefined ? undefined : JSON.stringify(body)
    const req = httpsRequest(url, {
      method, rejectUnauthorized: false,
      headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(data ? { 'Content-Type': 'application/json' } : {}) },
    }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => done({ status: res.statusCode, body: Buffer.concat(chunks) }))
    })
    req.on('error', fail)
    if (data) req.write(data)
    req.end()
  })
}
const restJson = async (...args) => {
  const r = await rest(...args)
  const parsed = JSON.parse(r.body.toString('utf8'))
  return parsed && typeof parsed === 'object' && 'data' in parsed ? parsed.data : parsed
}
const bobToken = (await restJson('POST', '/api/auth/login', { username: 'bob', password: 'bob-pw' })).token

async function serverLocks() {
  const list = await restJson('GET', `/api/locks/${repo}/status`, undefined, bobToken)
  return new Map(list.map((l) => [l.file_path, l.username]))
}
// alice's commits seen so far, by commit hash.
const seenCommits = new Set()
async function newAliceCommits() {
  const reply = await restJson('GET', `/api/files/${repo}/history?limit=1000`, undefined, bobToken)
  const commits = Array.isArray(reply) ? reply : (reply.commits ?? reply.entries ?? [])
  const fresh = []
  for (const c of commits) {
    if (seenCommits.has(c.commit_hash)) continue
    seenCommits.add(c.commit_hash)
    if (c.author === 'alice') fresh.push(...c.files.map((f) => f.path))
  }
  return fresh
}
await newAliceCommits()
// Every revision's content of a file (fetched once a revision).
const revisionCache = new Map()
async function serverContents(path) {
  const reply = await restJson('GET', `/api/files/${repo}/history?path=${encodeURIComponent(path)}&limit=1000`, undefined, bobToken)
  const commits = Array.isArray(reply) ? reply : (reply.commits ?? reply.entries ?? [])
  const texts = []
  for (const c of commits) {
    for (const f of c.files) {
      if (f.path !== path) continue
      const key = `${path}@${f.revision_number}`
      if (!revisionCache.has(key)) {
        const r = await rest('GET', `/api/files/${repo}/content?path=${encodeURIComponent(path)}&revision=${f.revision_number}`, undefined, bobToken)
        revisionCache.set(key, r.status === 200 ? r.body.toString('utf8') : '')
      }
      texts.push(revisionCache.get(key))
    }
  }
  return texts
}

// --- clients ---------------------------------------------------------------

const TABLE = '\u0000rows'
function expand(value) {
  if (typeof value !== 'object' || value === null) return value
  if (Array.isArray(value)) {
    if (value[0] !== TABLE) return value.map(expand)
    const [, names, count, ...columns] = value
    return Array.from({ length: count }, (_, i) => {
      const row = {}
      names.forEach((name, k) => { row[name] = expand(columns[k].length === 1 ? columns[k][0] : columns[k][i]) })
      return row
    })
  }
  for (const key of Object.keys(value)) value[key] = expand(value[key])
  return value
}

class Client {
  constructor(name) {
    this.name = name
    this.home = join(DIR, name)
    this.starts = 0
    mkdirSync(join(this.home, 'run'), { recursive: true, mode: 0o700 })
    const config = join(this.home, '.config', 'com.quarvell.Quarvell')
    mkdirSync(config, { recursive: true })
    writeFileSync(join(config, 'config.toml'), `default_server_url = ${JSON.stringify(baseUrl)}\n`)
  }

  async start() {
    const env = {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.home, 'no-session-bus')}`,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local', 'share'),
      XDG_RUNTIME_DIR: join(this.home, 'run'),
      NO_COLOR: '1',
      QUARVELL_TEST_VENDOR_URL: baseUrl,
    }
    delete env.DISPLAY
    this.starts += 1
    const started = await startLogged(clientBin, ['--test-browser-shell'], env, `${this.name}-${this.starts}`, false)
    this.child = started.child
    this.ready = started.ready
    this.exited = new Promise((done) => this.child.once('exit', (code, signal) => done(code ?? signal)))
  }

  async invoke(name, args = {}) {
    const response = await fetch(`${this.ready.url}__quarvell/invoke`, {
      method: 'POST',
      // A command that never answers fails the round instead of holding it.
      signal: AbortSignal.timeout(300000),
      headers: { 'X-Quarvell-Token': this.ready.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args: JSON.stringify(args) }),
    })
    const envelope = JSON.parse(await response.text())
    return envelope.ok ? { ok: true, value: envelope.tables ? expand(envelope.value) : envelope.value } : { ok: false, error: envelope.error }
  }

  async must(name, args) {
    const reply = await this.invoke(name, args)
    if (!reply.ok) throw new Error(`${this.name} ${name}: ${reply.error}`)
    return reply.value
  }

  async signIn() {
    const fp = await this.must('fetch_server_fingerprint', { url: baseUrl })
    await this.must('trust_server', { url: baseUrl, fingerprint: fp.fingerprint_from_handshake })
    await this.must('login', { serverUrl: baseUrl, username: 'alice', password: 'alice-pw' })
  }

  async restart() {
    await this.start()
    await this.must('try_restore_auth')
    await this.must('restore_open_tabs')
  }

  kill() {
    this.child.kill('SIGKILL')
    return this.exited
  }
}

const A = new Client('A')
const B = new Client('B')
await A.start()
await B.start()
await A.signIn()
await B.signIn()
const folders = { ws1: join(DIR, 'ws1'), ws2: join(DIR, 'ws2') }
const ws1 = await A.must('clone_repository', { repoId: String(repo), repoName: 'Kill', localPath: folders.ws1, workspaceName: 'ws1' })
const ws2 = await A.must('clone_repository', { repoId: String(repo), repoName: 'Kill', localPath: folders.ws2, workspaceName: 'ws2' })
const wsB = await B.must('open_repository', { localPath: folders.ws1 })
const views = [
  { client: A, folder: 'ws1', id: ws1.workspace_id, label: 'A/ws1' },
  { client: A, folder: 'ws2', id: ws2.workspace_id, label: 'A/ws2' },
  { client: B, folder: 'ws1', id: wsB.workspace_id, label: 'B/ws1' },
]
console.log(`kill loop: seed ${SEED}, dir ${DIR}, ws1 ${ws1.workspace_id}, ws2 ${ws2.workspace_id}, B/ws1 ${wsB.workspace_id}`)

// --- the folders' records ----------------------------------------------------

function readList(file) {
  try {
    const parsed = JSON.parse(readFileSync(file, 'utf8'))
    return Array.isArray(parsed) ? parsed.filter((p) => typeof p === 'string') : []
  } catch {
    return []
  }
}
// Per folder: the union of its check-out lists, each list by name, and its asked files.
function folderRecords(folder) {
  const state = join(folders[folder], '.quarvell')
  const lists = {}
  const asked = new Set()
  for (const name of existsSync(state) ? readdirSync(state) : []) {
    if (/^checkouts_.*\.json$/.test(name)) lists[name] = readList(join(state, name))
    if (/^asked_checkouts_.*\.json$/.test(name)) for (const p of readList(join(state, name))) asked.add(p)
  }
  const named = new Set(Object.values(lists).flat())
  return { lists, named, asked }
}
const writable = (file) => {
  try {
    return (statSync(file).mode & 0o200) !== 0
  } catch {
    return false
  }
}

// --- the saver ----------------------------------------------------------------

const saves = [] // {folder, path, token, at, exempt}
let saveSerial = 0
const paused = new Set() // "folder|path" the saver leaves alone
let saverOn = false
let saverDone = Promise.resolve()
function saveOnce() {
  const folder = pick(['ws1', 'ws2'])
  const path = pick(FILES)
  if (paused.has(`${folder}|${path}`)) return
  const file = join(folders[folder], path)
  if (!existsSync(file)) return
  if (!writable(file)) {
    if (random() < 0.85) return
    chmodSync(file, statSync(file).mode | 0o200) // an edit offline
  }
  const token = `save-${SEED}-${++saveSerial}`
  const line = `${token}\n`
  try {
    if (random() < 0.5) {
      appendFileSync(file, line)
    } else {
      const temp = `${file}.kl~`
      writeFileSync(temp, readFileSync(file, 'utf8') + line)
      renameSync(temp, file)
    }
  } catch (failure) {
    log(`save to ${folder}/${path} failed: ${failure.message}`)
    return
  }
  saves.push({ folder, path, token, at: now(), exempt: false })
}
function startSaver() {
  saverOn = true
  saverDone = (async () => {
    while (saverOn) {
      saveOnce()
      await sleep(3 + Math.floor(random() * 40))
    }
  })()
}
async function stopSaver() {
  saverOn = false
  await saverDone
}
// A revert or Force Sync of `paths` in `folder` starts: saves to them so far
// are the user's to drop; none is made until `resume` says.
function pauseFor(folder, paths) {
  for (const s of saves) if (s.folder === folder && paths.includes(s.path)) s.exempt = true
  for (const p of paths) paused.add(`${folder}|${p}`)
}
function resume(folder, paths) {
  for (const p of paths) paused.delete(`${folder}|${p}`)
}

// --- attribution of alice's lock ends and commits ----------------------------

const breaches = []
// A lock state that stays broken is reported in the round it appears, not
// again in each round it lasts.
let standing = new Set()
let seenNow = new Set()
function breach(kind, text) {
  seenNow.add(text)
  if (kind === 'b' && standing.has(text)) return log(`still: ${text}`)
  breaches.push({ kind, text })
  log(`BREACH ${kind}: ${text}`)
}
// Runs `call` (one client call, or a restart), then puts every end of one of
// alice's locks and every commit of hers on `actorFolders`.
async function attributed(label, actorFolders, agreed, call) {
  const lockBefore = await serverLocks()
  const records = Object.fromEntries(actorFolders.map((f) => [f, folderRecords(f)]))
  const result = await call()
  const lockAfter = await serverLocks()
  const committed = new Set(await newAliceCommits())
  const ended = [...lockBefore].filter(([p, u]) => u === 'alice' && lockAfter.get(p) !== 'alice').map(([p]) => p)
  for (const path of new Set([...ended, ...committed])) {
    if (lockBefore.get(path) !== 'alice') continue // a commit of a file alice held no lock on
    if (agreed.includes(path)) continue
    if (actorFolders.some((f) => records[f].named.has(path) || records[f].asked.has(path))) continue
    const what = committed.has(path) ? 'committed' : 'released'
    breach('c', `${label} ${what} ${path}, whose lock ${actorFolders.join('+')} did not name (lists: ${actorFolders.map((f) => JSON.stringify(records[f].lists)).join(' ')})`)
  }
  return result
}

// --- one round -------------------------------------------------------------------

const stats = { rounds: 0, cut: 0, finished: 0, failedReplies: 0, orphanLocks: 0, staleEntries: 0, bobCommits: 0 }
const COMMANDS = ['sync', 'checkout', 'revert', 'release', 'checkin', 'list']

// A command on `view`: on `given` paths, else on 1-3 files, most often ones
// the folder has checked out.
async function commandOf(kind, view, given) {
  const held = [...folderRecords(view.folder).named]
  const paths = given ?? (held.length && random() < 0.6 ? pickSome(held, 3) : pickSome(FILES, 3))
  return { ...(await commandShape(kind, view, paths)), paths }
}

async function commandShape(kind, view, paths) {
  const folder = view.folder
  const base = { workspaceId: view.id }
  switch (kind) {
    case 'checkout':
      return { label: `checkout ${paths}`, agreed: [], run: (c) => c.invoke('checkout_files', { ...base, paths }) }
    case 'release':
      return { label: `release_lock ${paths[0]}`, agreed: [], run: (c) => c.invoke('release_lock', { ...base, path: paths[0] }) }
    case 'checkin':
      return {
        label: `checkin ${paths}`, agreed: [],
        run: (c) => c.invoke('checkin_files', { ...base, paths, message: 'kill loop', deletePaths: [] }),
      }
    case 'list':
      return { label: 'list_files', agreed: [], run: (c) => c.invoke('list_files', base) }
    case 'revert': {
      const elsewhere = random() < 0.3 ? paths : []
      return {
        label: `revert ${paths}${elsewhere.length ? ' releaseElsewhere' : ''}`, agreed: elsewhere, exempt: paths,
        run: (c) => c.invoke('revert_files', { ...base, paths, ...(elsewhere.length ? { releaseElsewhere: elsewhere } : {}) }),
      }
    }
    default: {
      const r = random()
      if (r < 0.5) return { label: 'sync (full)', agreed: [], run: (c) => c.invoke('sync_files', base) }
      if (r < 0.75) return { label: `sync ${paths}`, agreed: [], run: (c) => c.invoke('sync_files', { ...base, paths }) }
      // Force Sync: the question, then the forced sync with its answer.
      const command = { label: `force sync ${paths}`, agreed: [], exempt: paths }
      command.run = async (c) => {
        const question = await c.invoke('sync_paths_at_risk', { ...base, paths })
        if (!question.ok) return question
        command.agreed.push(...question.value.paths)
        // Saves from here on come after the question: its stamps protect them.
        resume(folder, paths)
        return c.invoke('sync_files', { ...base, paths, force: true, overwrite: question.value.paths, overwriteStamps: question.value.stamps })
      }
      return command
    }
  }
}

const FAULTED = {
  checkout: ['POST', `/api/files/{repo}/checkout`],
  release: ['POST', `/api/locks/{repo}/release`],
  checkin: ['POST', `/api/files/{repo}/commit`],
  revert: ['POST', `/api/locks/{repo}/release`],
  sync: ['GET', `/api/files/{repo}/content`],
  list: ['POST', `/api/files/{repo}/status`],
}

// Commands of a round run together (one, or two on different processes):
// each started on its view and killed at its own random moment unless it
// ends first. Ends of alice's locks and her commits meanwhile are put on
// the folders of all of them.
async function steps(list) {
  const planned = []
  for (const { view, command, kind } of list) {
    const killAt = Math.floor(random() * maxKillMs)
    const faulted = random() < 0.4
    if (faulted) {
      const [method, path_pattern] = FAULTED[kind]
      await control({ op: 'fault', method, path_pattern, kind: 'delay', delay_ms: 50 + Math.floor(random() * 300), times: 1 })
    }
    log(`${view.label} ${command.label}, kill at ${killAt} ms${faulted ? ', delayed at the double' : ''}`)
    if (command.exempt) pauseFor(view.folder, command.exempt)
    planned.push({ view, command, killAt, cut: false })
  }
  const runOne = async (p) => {
    const client = p.view.client
    const running = p.command.run(client).then((r) => ({ reply: r }), (e) => ({ error: e }))
    const first = await Promise.race([running, sleep(p.killAt).then(() => 'kill')])
    if (first === 'kill') {
      p.cut = true
      await client.kill()
      await running
    } else if (first.error || !first.reply.ok) {
      stats.failedReplies += 1
      log(`reply to ${p.view.label} ${p.command.label}: ${first.error?.message ?? first.reply.error}`)
    }
  }
  const actors = [...new Set(planned.map((p) => p.view.folder))]
  // A Force Sync adds its consent while it runs: the list is read afterwards.
  const agreed = []
  await attributed(planned.map((p) => `${p.view.label} ${p.command.label}`).join(' with '), actors, agreed, async () => {
    await Promise.all(planned.map(runOne))
    for (const p of planned) agreed.push(...p.command.agreed)
  })
  for (const p of planned) {
    if (p.command.exempt) resume(p.view.folder, p.command.exempt)
    if (p.cut) stats.cut += 1
    else stats.finished += 1
  }
  await control({ op: 'clear_faults' })
  return planned.map((p) => ({ cut: p.cut, text: `${p.view.label} ${p.command.label} ${p.cut ? `cut at ${p.killAt} ms` : 'finished'}` }))
}

async function round(n) {
  roundLog.length = 0
  const before = breaches.length
  log(`round ${n}`)
  startSaver()
  await sleep(Math.floor(random() * 30))
  const view = pick(views)
  const kind = pick(COMMANDS)
  const command = await commandOf(kind, view)
  const done = []
  if (random() < 0.3) {
    // Two processes at once on the same files.
    const other = pick(views.filter((v) => v.client !== view.client))
    const otherKind = pick(COMMANDS)
    const both = await steps([{ view, command, kind }, { view: other, command: await commandOf(otherKind, other, command.paths), kind: otherKind }])
    done.push(both.map((r) => r.text).join(' WITH '))
  } else {
    const [first] = await steps([{ view, command, kind }])
    done.push(first.text)
    // Sometimes another workspace acts on the same files before anything
    // settled the first one's records (on the other process when the first
    // was killed): the races between workspaces of one account.
    if (random() < 0.4) {
      const other = pick(views.filter((v) => v !== view && !(first.cut && v.client === view.client)))
      const otherKind = pick(COMMANDS)
      const [second] = await steps([{ view: other, command: await commandOf(otherKind, other, command.paths), kind: otherKind }])
      done.push(second.text)
    }
  }
  for (const client of [A, B]) {
    if (client.child.exitCode === null && client.child.signalCode === null) continue
    const own = [...new Set(views.filter((v) => v.client === client).map((v) => v.folder))]
    await attributed(`${client.name} restart`, own, [], () => client.restart())
  }
  await stopSaver()

  // Each view's file list, one at a time.
  const rows = {}
  for (const v of views) {
    const reply = await attributed(`${v.label} list_files (after)`, [v.folder], [], () => v.client.invoke('list_files', { workspaceId: v.id }))
    if (!reply.ok) breach('list', `${v.label} list_files failed: ${reply.error}`)
    rows[v.label] = reply.ok ? new Map(reply.value.map((r) => [r.path, r])) : new Map()
  }
  seenNow = new Set()
  await checkLocks(rows)
  standing = seenNow
  await checkSaves()
  await bobActs()
  stats.rounds += 1
  if (breaches.length > before) keepRound(n)
  console.log(`round ${n}: ${done.join(' + ')}; saves ${saves.length}; ` +
    `${breaches.length > before ? `FAILED (${breaches.slice(before).map((b) => b.kind).join(',')})` : 'ok'}`)
  return done.some((text) => text.includes('cut at'))
}

// A row of the file list that says "checked out here": the lock is the
// user's (no other holder named) and no other workspace holds it.
const checkedOutHere = (row) => row.status === 'locked' && row.locked_by == null

async function checkLocks(rows) {
  const locks = await serverLocks()
  const records = { ws1: folderRecords('ws1'), ws2: folderRecords('ws2') }
  for (const [path, user] of locks) {
    if (user !== 'alice') continue
    const naming = Object.keys(records).filter((f) => records[f].named.has(path))
    if (naming.length > 1) breach('b', `alice's lock on ${path} is in the lists of both folders`)
    for (const f of naming) if (!writable(join(folders[f], path))) breach('b', `${path} is in ${f}'s list but read-only there`)
    if (naming.length === 0) {
      stats.orphanLocks += 1
      for (const v of views) {
        const row = rows[v.label].get(path)
        if (row && checkedOutHere(row)) breach('b', `${v.label} shows ${path} checked out here, but no list names it`)
      }
      log(`orphan lock ${path}`)
    }
  }
  for (const f of Object.keys(records)) {
    for (const [list, paths] of Object.entries(records[f].lists)) {
      // release_lock leaves the list as it is, by design: a stale entry is
      // counted; the views above must still not show it checked out here.
      for (const path of paths) {
        if (locks.get(path) === 'alice') continue
        stats.staleEntries += 1
        log(`stale: ${f}/${list} names ${path}, whose lock is ${locks.get(path) ?? 'nobody'}'s`)
      }
    }
    const doubled = Object.values(records[f].lists).flat().filter((p, i, all) => all.indexOf(p) !== i)
    if (doubled.length) log(`${f}: ${doubled} in two lists of one folder`)
  }
  for (const v of views) {
    for (const [path, row] of rows[v.label]) {
      if (checkedOutHere(row) && locks.get(path) !== 'alice') breach('b', `${v.label} shows ${path} checked out here; the server's lock is ${locks.get(path) ?? 'nobody'}'s`)
      if (checkedOutHere(row) && !records[v.folder].named.has(path)) breach('b', `${v.label} shows ${path} checked out here; the folder's lists do not name it`)
    }
  }
}

const settledSaves = new Set()
async function checkSaves() {
  const disk = new Map()
  const text = (folder, path) => {
    const key = `${folder}|${path}`
    if (!disk.has(key)) {
      try {
        disk.set(key, readFileSync(join(folders[folder], path), 'utf8'))
      } catch {
        disk.set(key, '')
      }
    }
    return disk.get(key)
  }
  for (const s of saves) {
    if (s.exempt || settledSaves.has(s.token)) continue
    if (text(s.folder, s.path).includes(s.token)) continue
    const contents = await serverContents(s.path)
    if (contents.some((c) => c.includes(s.token))) {
      settledSaves.add(s.token) // committed: it is safe for good
      continue
    }
    breach('a', `save ${s.token} to ${s.folder}/${s.path} (at ${s.at.toFixed(1)}) is gone`)
    settledSaves.add(s.token) // reported once
  }
}

const bobHolds = new Set()
async function bobActs() {
  for (const path of [...bobHolds]) {
    if (random() < 0.5) {
      await restJson('POST', `/api/locks/${repo}/release`, { paths: [path] }, bobToken)
      bobHolds.delete(path)
    }
  }
  if (random() > 0.35) return
  const locks = await serverLocks()
  const path = pick(FILES)
  if (locks.has(path)) return
  const taken = await restJson('POST', `/api/files/${repo}/checkout`, { paths: [path] }, bobToken)
  if (taken.locks_acquired !== 1) return
  await control({ op: 'put_file', repository_id: repo, path, content: `bob ${Date.now()}\n`, author: 'bob' })
  await newAliceCommits()
  stats.bobCommits += 1
  if (random() < 0.7) await restJson('POST', `/api/locks/${repo}/release`, { paths: [path] }, bobToken)
  else bobHolds.add(path)
  log(`bob committed ${path}`)
}

function keepRound(n) {
  const target = join(DIR, `fail-${n}`)
  mkdirSync(target, { recursive: true })
  for (const f of ['ws1', 'ws2']) cpSync(folders[f], join(target, f), { recursive: true })
  for (const c of [A, B]) cpSync(join(c.home, '.config'), join(target, `${c.name}-config`), { recursive: true })
  writeFileSync(join(target, 'round.log'), `${roundLog.join('\n')}\n`)
  writeFileSync(join(target, 'breaches.json'), JSON.stringify(breaches, null, 1))
}

// Keeps about half of the commands cut: N grows while more than half of
// the last rounds were cut, and shrinks while fewer were.
const recentCuts = []
function tune(cut) {
  recentCuts.push(cut)
  if (recentCuts.length > 20) recentCuts.shift()
  if (recentCuts.length < 6) return
  const rate = recentCuts.filter(Boolean).length / recentCuts.length
  if (rate > 0.55) maxKillMs = Math.min(20000, Math.round(maxKillMs * 1.2))
  else if (rate < 0.45) maxKillMs = Math.max(10, Math.round(maxKillMs * 0.85))
}

// Ctrl-C (SIGINT) ends the loop after the round that runs, with the summary.
let stopping = false
process.on('SIGINT', () => { stopping = true })

let exitCode = 0
try {
  for (let n = 1; n <= ROUNDS && !stopping; n += 1) {
    tune(await round(n))
  }
} catch (failure) {
  console.error(`kill loop stopped: ${failure.stack}`)
  keepRound('stopped')
  exitCode = 2
} finally {
  for (const c of [A, B]) if (c.child.exitCode === null && c.child.signalCode === null) await c.kill()
  server.child.kill('SIGTERM')
}
const kinds = (k) => breaches.filter((b) => b.kind === k).length
console.log(`SUMMARY seed ${SEED}: rounds ${stats.rounds}, commands cut ${stats.cut}, finished ${stats.finished} ` +
  `(failed replies ${stats.failedReplies}), saves made ${saves.length} (exempt ${saves.filter((s) => s.exempt).length}), ` +
  `saves lost ${kinds('a')}, lock breaches ${kinds('b')}, foreign releases/commits ${kinds('c')}, list failures ${kinds('list')}, ` +
  `orphan-lock sightings ${stats.orphanLocks}, stale list entries ${stats.staleEntries}, bob commits ${stats.bobCommits}, N ${maxKillMs} ms`)
process.exit(exitCode || (breaches.length ? 1 : 0))
