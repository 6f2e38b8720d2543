// A kill loop: attacks the client as a tester from outside would, by cutting
// its commands with `kill -9` while an editor keeps saving, and checks that no
// save is lost and that the user's locks stay where the workspaces say.
// Random by design, so it is no ctest test; run it by hand.
//
//   node tests/stress/kill_loop.mjs [--rounds 100] [--seed 7] [--dir /tmp/kl-1] [--max-kill-ms 400] [--share-settings]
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
// signs in as alice and opens ws1 too. With --share-settings, B is a second
// process of profile A: its own HOME, but A's settings folder (one ledger, one
// account file), so every invariant of one profile holds across both processes. Commands go to each client's page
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
// Sometimes a release (of a revert, a release_lock or a Force Sync) is held
// at the double while alice's other machine checks out every path it names
// that no lock stands on, and sometimes the looks at the server's locks
// right after a check-out's answer (the check-out's, or a check-in's lock
// step's) fail, 1 to 4 of them.
// Between rounds bob locks a free file, commits a new revision of it, and
// releases it (or keeps it for a while). Now and then, between rounds: the
// double's clock is set a minute on or back (the two clocks' difference
// changes, as after a time service's step), an administrator force-releases
// one of alice's locks, alice's other machine (her own token, no ledger
// here) checks out a free file or gives back what it holds, and one
// profile's ledger is deleted (its workspaces' lists then vouch for
// nothing: their locks are held elsewhere until the user agrees).
//
// Each profile keeps ONE ledger of alice's locks on this machine, in its
// settings folder (`lock_ledger_alice@{origin}.json`): per lock, the
// workspace that holds it (`holder`), the one whose request about it has no
// recorded answer (`asked_by`, `ask`), and the workspaces whose lists it
// wrote (`listed`). The folders' lists (`.quarvell/checkouts_{id}.json`)
// follow it. B opens ws1, so ws1's folder and its workspace id are shared by
// both profiles: its list may be written by either, and each profile's
// ledger knows only its own check-outs. The invariants hold within one
// profile; a finding that only two profiles on one folder explain is
// counted ("two-profile"), not failed.
//
// Oracles, checked after each round once every workspace of both processes
// ran a file list (which settles the ledgers' lost answers and mends lists):
//  (a) saves: each logged save's token is in its file on disk, or in some
//      revision of that file on the server. Exempt: saves to a file made
//      before a revert or a Force Sync of it in that folder started (the user
//      asked to drop them). While such a command runs, the saver leaves its
//      files alone, so the exemption is exact; for a Force Sync the pause
//      ends when the question's answer comes, and later saves must survive
//      (the consent's stamps protect them).
//  (b) locks, within one profile: each lock alice holds on the server is
//      named by the list of at most one of that profile's workspaces, and
//      its file is writable there; a file list never shows "checked out
//      here" (status "locked", no other holder) unless alice holds the lock,
//      the profile's ledger names that workspace the holder, and its list
//      names the file; and no file list shows one of alice's locks as no
//      lock at all (each is checked out here or shown held: a lock no list
//      names is held elsewhere, never free). Counted, not failed: a list entry whose lock is gone,
//      a lock that no list names ("orphan", as long as no view shows it
//      checked out here), a ledger holder whose list misses the path, and
//      findings of two profiles on one folder: a lock listed by ws1 for B
//      and by ws2 for A; a file of ws1 made read-only by the other profile;
//      a ledger holder whose lock, or whose entry in ws1's shared list, the
//      other profile's command took away (commands of both profiles at once
//      on one path, or a release the user agreed to in the other profile).
//  (d) a lock a check-out was answered stays its workspace's: while the
//      server lists alice's lock with the id it had right after that answer,
//      the workspace's file list shows it checked out there, whatever the
//      clocks did (not once that profile's ledger was deleted).
//  (c) no workspace gives back or commits over a lock it did not take: each
//      of alice's locks that ends, and each of her commits over one, is put
//      down to the call that ran (the round's command, a restart, or one
//      file list; two commands run together count for both workspaces); by
//      the ledger of the caller's profile as it stood before the call, the
//      lock must have been held by that workspace or asked about by it, or
//      the user agreed (the paths of a revert's releaseElsewhere, of a
//      Force Sync's consent). Counted apart: an end that the caller's ledger
//      allows while the other profile's ledger gives the lock to a workspace
//      (two profiles that both took it).
//  (e) no call ends or commits over a lock of alice's other machine (taken
//      between rounds, or while a release was held), but with the user's
//      agreement (a revert's releaseElsewhere). Counted apart: such a lock
//      taken while two commands ran at once, one a check-out of the path,
//      which the server cannot tell from a renewal of this machine's.
//  (f) no teammate revision replaced or deleted unseen: the revision of a
//      file after one of bob's is his again, or alice's holding his content.
// A broken lock state is reported in the round it appears, not again while
// it lasts. Client logs (with any sanitizer report) are in <dir>/logs, every
// round's log (counted findings too) in <dir>/rounds.log.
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
const SHARE_SETTINGS = process.argv.includes('--share-settings')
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
// Every round's log is kept in <dir>/rounds.log too, for the counted
// findings that fail nothing.
const log = (line) => {
  roundLog.push(`${now().toFixed(1)} ${line}`)
  appendFileSync(join(DIR, 'rounds.log'), `${now().toFixed(1)} ${line}\n`)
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
  return new Map([...await serverLockIds()].map(([path, l]) => [path, l.username]))
}
// The server's locks with their ids, by path.
async function serverLockIds() {
  // A fault set for the client's looks may answer this one: asked again.
  for (let tries = 1; ; tries += 1) {
    const list = await restJson('GET', `/api/locks/${repo}/status`, undefined, bobToken)
    if (Array.isArray(list)) return new Map(list.map((l) => [l.file_path, { username: l.username, id: l.id }]))
    if (tries === 10) throw new Error(`the lock list cannot be read: ${JSON.stringify(list)}`)
  }
}
// alice's other machine: her own token, no ledger on this one.
const elsewhereToken = (await restJson('POST', '/api/auth/login', { username: 'alice', password: 'alice-pw' })).token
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
  // `profile`: the client whose settings folder this one uses (itself, or
  // another process's when they share one).
  constructor(name, profile = undefined) {
    this.name = name
    this.home = join(DIR, name)
    this.profile = profile?.name ?? name
    this.configHome = profile?.configHome ?? join(this.home, '.config')
    this.settings = join(this.configHome, 'com.quarvell.Quarvell')
    this.starts = 0
    mkdirSync(join(this.home, 'run'), { recursive: true, mode: 0o700 })
    if (profile) return
    mkdirSync(this.settings, { recursive: true })
    writeFileSync(join(this.settings, 'config.toml'), `default_server_url = ${JSON.stringify(baseUrl)}\n`)
  }

  async start() {
    const env = {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.home, 'no-session-bus')}`,
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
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
const B = new Client('B', SHARE_SETTINGS ? A : undefined)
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
const PROFILES = SHARE_SETTINGS ? ['A'] : ['A', 'B']
const clients = { A, B }
console.log(`kill loop: seed ${SEED}, dir ${DIR}, ${SHARE_SETTINGS ? 'B shares A\'s settings folder' : 'B has its own settings folder'}, ws1 ${ws1.workspace_id}, ws2 ${ws2.workspace_id}, B/ws1 ${wsB.workspace_id}`)

// --- the folders' records ----------------------------------------------------

function readList(file) {
  try {
    const parsed = JSON.parse(readFileSync(file, 'utf8'))
    return Array.isArray(parsed) ? parsed.filter((p) => typeof p === 'string') : []
  } catch {
    return []
  }
}
// The check-out lists of every folder, by folder and list file name.
function folderLists() {
  const lists = {}
  for (const folder of Object.keys(folders)) {
    const state = join(folders[folder], '.quarvell')
    lists[folder] = {}
    for (const name of existsSync(state) ? readdirSync(state) : []) {
      if (/^checkouts_.*\.json$/.test(name)) lists[folder][name] = new Set(readList(join(state, name)))
    }
  }
  return lists
}
// The list a view's workspace writes (the folder's list of its id).
const listOf = (lists, view) => lists[view.folder][`checkouts_${view.id}.json`] ?? new Set()
// A profile's ledger of alice's locks: entries of the repository, by path.
function readLedger(profile) {
  const settings = clients[profile].settings
  const entries = new Map()
  const names = existsSync(settings) ? readdirSync(settings).filter((n) => /^lock_ledger_alice@.*\.json$/.test(n)) : []
  for (const name of names) {
    let parsed
    try {
      parsed = JSON.parse(readFileSync(join(settings, name), 'utf8'))
    } catch {
      log(`ledger ${profile}/${name} cannot be read`)
      continue
    }
    for (const e of parsed.locks ?? []) {
      if (String(e.repo) !== String(repo)) continue
      entries.set(e.path, { holder: e.holder ?? '', asked_by: e.asked_by ?? '', ask: e.ask ?? '', listed: e.listed ?? [] })
    }
  }
  return entries
}
// Every record at one moment: the folders' lists and both ledgers.
function records() {
  return { lists: folderLists(), ledgers: Object.fromEntries(PROFILES.map((p) => [p, readLedger(p)])) }
}
// The workspace ids a profile's ledger ties to `path` (its holder and the
// workspaces whose lists it wrote naming it).
function claims(rec, profile, path) {
  const e = rec.ledgers[profile].get(path)
  return new Set(e ? [e.holder, ...e.listed].filter(Boolean) : [])
}
const ledgerText = (rec, profile, path) => JSON.stringify(rec.ledgers[profile].get(path) ?? null)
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
// A finding that is counted, not failed: counted in the round it appears,
// logged in each round it lasts.
function counted(stat, key, text) {
  seenNow.add(key)
  if (!standing.has(key)) stats[stat] += 1
  log(`${standing.has(key) ? 'still ' : ''}${text}`)
}
function breach(kind, text) {
  seenNow.add(text)
  if (kind.startsWith('b') && standing.has(text)) return log(`still: ${text}`)
  breaches.push({ kind, text })
  log(`BREACH ${kind}: ${text}`)
}
// Runs `call` (one client call, or a restart), then puts every end of one of
// alice's locks and every commit of hers over one on the workspaces of
// `actors` (views), judged by the ledgers as they stood before the call.
// `agreedBy`: path -> the profiles whose command the user agreed in.
async function attributed(label, actors, agreed, call, agreedBy = {}) {
  const lockBefore = await serverLocks()
  const before = records()
  const result = await call()
  const idsAfter = await serverLockIds()
  const lockAfter = new Map([...idsAfter].map(([path, l]) => [path, l.username]))
  const committed = new Set(await newAliceCommits())
  // (e) alice's other machine's locks: taken between rounds, or while this
  // call's release was held at the double; none may end or be committed
  // over by this call but with the user's agreement.
  for (const t of (await control({ op: 'taken_by_faults' })).taken) {
    elsewhereHolds.set(t.path, { id: t.id, during: label, ambiguous: takenAmbiguous.has(t.path) })
    stats.heldReleaseTakes += 1
    log(`alice's other machine checked out ${t.path} (${t.id}) while ${label}'s release was held`)
  }
  for (const [path, held] of [...elsewhereHolds]) {
    const now = idsAfter.get(path)
    if (now?.username === 'alice' && now.id === held.id && !committed.has(path)) continue
    elsewhereHolds.delete(path)
    const what = committed.has(path) ? 'committed over' : 'ended'
    if (agreed.includes(path)) {
      log(`${label} ${what} the other machine's lock on ${path} with the user's agreement`)
      continue
    }
    if (held.ambiguous) {
      stats.elsewhereAmbiguous += 1
      log(`two commands at once: ${label} ${what} the other machine's lock on ${path}, taken while a release was held beside a check-out of it`)
      continue
    }
    breach('e', `${label} ${what} alice's other machine's lock on ${path} (${held.id}${held.during ? `, taken while ${held.during}'s release was held` : ''}); ` +
      `the server lists ${now ? `${now.username}'s ${now.id}` : 'none'} (ledgers before: ${PROFILES.map((p) => `${p} ${ledgerText(before, p, path)}`).join(', ')})`)
  }
  const ended = [...lockBefore].filter(([p, u]) => u === 'alice' && lockAfter.get(p) !== 'alice').map(([p]) => p)
  for (const path of new Set([...ended, ...committed])) {
    if (lockBefore.get(path) !== 'alice') continue // a commit of a file alice held no lock on
    const what = committed.has(path) ? 'committed' : 'released'
    const ledgers = PROFILES.map((p) => `${p} ${ledgerText(before, p, path)}`).join(', ')
    if (agreed.includes(path)) {
      // Agreed in one profile: a lock the other profile's ledger gives to a
      // workspace ends there unknown to it (no road reaches another
      // profile's ledger).
      // (Not when a command of that profile ran beside it and held or
      // asked about the lock: its own end of it is in its ledger.)
      const heldByActor = (p) => actors.some((v) => {
        const e = v.client.profile === p && before.ledgers[p].get(path)
        return e && (e.holder === v.id || e.asked_by === v.id)
      })
      for (const other of PROFILES.filter((p) => !(agreedBy[path]?.has(p)) && before.ledgers[p].get(path)?.holder && !heldByActor(p))) {
        stats.crossProfileEnds += 1
        twoProfile.add(`${other}|${path}`)
        log(`two-profile: ${label} ${what} ${path} with the user's agreement, which ${other}'s ledger gives to ${before.ledgers[other].get(path).holder} (${ledgers})`)
      }
      continue
    }
    const by = actors.find((v) => {
      const e = before.ledgers[v.client.profile].get(path)
      return e && (e.holder === v.id || e.asked_by === v.id)
    })
    if (by) {
      // Allowed by its own profile's ledger; the other profile's ledger
      // giving the lock to a workspace is two profiles that both took it.
      const other = PROFILES.find((p) => p !== by.client.profile && before.ledgers[p].get(path)?.holder)
      if (other) {
        stats.crossProfileEnds += 1
        twoProfile.add(`${other}|${path}`)
        log(`two-profile: ${label} ${what} ${path}, which ${other}'s ledger gives to ${before.ledgers[other].get(path).holder} (${ledgers})`)
      }
      continue
    }
    // Whose it was by the ledger of each actor's profile: another workspace
    // of that profile, or none here (held elsewhere, or unknown).
    const ofOther = actors.some((v) => {
      const holder = before.ledgers[v.client.profile].get(path)?.holder
      return holder && holder !== v.id
    })
    breach(ofOther ? 'c-other' : 'c-none',
      `${label} ${what} ${path}, which ${actors.map((v) => v.label).join('+')} neither held nor asked about by its ledger ` +
      `(ledgers before: ${ledgers}; lists: ${actors.map((v) => `${v.folder} ${JSON.stringify([...listOf(before.lists, v)])}`).join(' ')})`)
  }
  return result
}

// --- one round -------------------------------------------------------------------

const stats = {
  clockSteps: 0, forceReleases: 0, ledgersDeleted: 0, elsewhereTakes: 0, answeredChecked: 0,
  rounds: 0, cut: 0, finished: 0, failedReplies: 0, orphanLocks: 0, staleEntries: 0, bobCommits: 0, kills: 0,
  crossProfileEnds: 0, crossProfileLists: 0, crossProfileReadOnly: 0, crossProfileStaleHolders: 0, crossProfileOutOfStep: 0,
  crossProfileViews: 0, ledgerOutOfStep: 0,
  staleHolders: 0, failedLooks: 0, heldReleaseTakes: 0, elsewhereAmbiguous: 0,
}
const COMMANDS = ['sync', 'checkout', 'revert', 'release', 'checkin', 'list']

// A command on `view`: on `given` paths, else on 1-3 files, most often ones
// its profile's ledger says the workspace holds.
async function commandOf(kind, view, given) {
  const held = [...readLedger(view.client.profile)].filter(([, e]) => e.holder === view.id).map(([p]) => p)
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
    // A release held at the double while alice's other machine checks out
    // each path it names that no lock stands on (the server releases by
    // path: a release sent for a file this workspace does not hold would
    // end that machine's lock).
    const holdRelease = ['revert', 'release', 'sync'].includes(kind) && random() < 0.35
    const holdMs = holdRelease ? 50 + Math.floor(random() * 250) : 0
    if (holdRelease) {
      await control({
        op: 'fault', method: 'POST', path_pattern: '/api/locks/{repo}/release', kind: 'delay', delay_ms: holdMs,
        times: 1, take_for: 'alice', repository_id: repo,
      })
    }
    // The looks at the server's locks right after a check-out's answer
    // fail (1 to 4 of them): the lock's id may stay unread.
    const failLooks = ['checkout', 'checkin'].includes(kind) && random() < 0.3 ? 1 + Math.floor(random() * 4) : 0
    const faulted = random() < 0.4
    const delayMs = faulted ? 50 + Math.floor(random() * 300) : 0
    if (faulted || failLooks) {
      const [method, path_pattern] = failLooks ? ['POST', '/api/files/{repo}/checkout'] : FAULTED[kind]
      await control({
        op: 'fault', method, path_pattern, kind: 'delay', delay_ms: delayMs, times: 1,
        ...(failLooks ? { then: { method: 'GET', path_pattern: '/api/locks/{repo}/status', kind: 'status', status: 503, times: failLooks } } : {}),
      })
      if (failLooks) stats.failedLooks += 1
    }
    log(`${view.label} ${command.label}, kill at ${killAt} ms${faulted ? ', delayed at the double' : ''}` +
      `${holdRelease ? ', its release held while the other machine takes free paths' : ''}` +
      `${failLooks ? `, ${failLooks} look(s) after the check-out's answer fail` : ''}`)
    if (command.exempt) pauseFor(view.folder, command.exempt)
    if (kind !== 'list') roundActors.add(view.label)
    planned.push({ view, command, kind, killAt, delayMs: Math.max(delayMs, holdMs), cut: false })
  }
  const runOne = async (p) => {
    const client = p.view.client
    const running = p.command.run(client).then((r) => ({ reply: r }), (e) => ({ error: e }))
    const first = await Promise.race([running, sleep(p.killAt).then(() => 'kill')])
    if (first !== 'kill' && first.reply?.ok) p.reply = first.reply
    if (first === 'kill') {
      p.cut = true
      stats.kills += 1
      await client.kill()
      await running
      // A request the killed client sent may still be acted on by the
      // double (held by a delay, or read before the kill): its effect
      // belongs to this command, so the attribution waits for it.
      await sleep(p.delayMs + 100)
    } else if (first.error || !first.reply.ok) {
      stats.failedReplies += 1
      log(`reply to ${p.view.label} ${p.command.label}: ${first.error?.message ?? first.reply.error}`)
    }
  }
  const actors = planned.map((p) => p.view)
  if (new Set(actors.map((v) => v.client.profile)).size > 1) {
    for (const p of planned) for (const path of p.command.paths) for (const profile of PROFILES) twoProfile.add(`${profile}|${path}`)
  }
  // Two commands at once where one may take a path by check-out: a path the
  // other machine takes while the other's release is held may then be
  // renewed by that check-out, which the server cannot tell from a take of
  // this machine's (same user, same path).
  takenAmbiguous.clear()
  if (planned.length > 1 && planned.some((p) => ['checkout', 'checkin'].includes(p.kind))) {
    for (const p of planned) for (const path of p.command.paths) takenAmbiguous.add(path)
  }
  // A Force Sync adds its consent while it runs: the list is read afterwards.
  const agreed = []
  const agreedBy = {}
  await attributed(planned.map((p) => `${p.view.label} ${p.command.label}`).join(' with '), actors, agreed, async () => {
    await Promise.all(planned.map(runOne))
    for (const p of planned) {
      for (const path of p.command.agreed) {
        agreed.push(path);
        (agreedBy[path] ??= new Set()).add(p.view.client.profile)
      }
    }
  }, agreedBy)
  for (const p of planned) {
    if (p.command.exempt) resume(p.view.folder, p.command.exempt)
    if (p.cut) stats.cut += 1
    else stats.finished += 1
  }
  await control({ op: 'clear_faults' })
  // A check-out answered whole (null): its locks are its workspace's, known
  // by the ids the server lists now.
  const answeredNow = planned.filter((p) => p.command.label.startsWith('checkout') && p.reply && p.reply.value === null)
  if (answeredNow.length) {
    const ids = await serverLockIds()
    for (const p of answeredNow) {
      for (const path of p.command.paths) {
        const lock = ids.get(path)
        if (lock?.username === 'alice') answered.set(`${p.view.label}|${path}`, { view: p.view, path, id: lock.id })
      }
    }
  }
  return planned.map((p) => ({ cut: p.cut, text: `${p.view.label} ${p.command.label} ${p.cut ? `cut at ${p.killAt} ms` : 'finished'}` }))
}

// "view|path" -> {view, path, id}: the locks check-outs were answered, by
// the server's id right after the answer.
const answered = new Map()

// The views whose commands (other than a file list) or restarts ran this round.
const roundActors = new Set()
// "profile|path" of this round that two profiles on one folder explain: a
// lock one profile ended while the other's ledger gave it to a workspace,
// and the paths of commands of both profiles run at once (each profile's
// ledger hold keeps out only its own commands: one may release what the
// other takes meanwhile, in one attribution window).
const twoProfile = new Set()
// "profile|path" that the next round puts on two profiles: the check-outs of
// one profile in a list file it shares with a profile whose ledger was just
// deleted (that profile's next hold takes out of the shared list what its new
// ledger cannot vouch for; the holder's next command puts it back).
const twoProfileNext = new Set()

async function round(n) {
  roundLog.length = 0
  roundActors.clear()
  twoProfile.clear()
  for (const key of twoProfileNext) twoProfile.add(key)
  twoProfileNext.clear()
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
    const own = views.filter((v) => v.client === client)
    for (const v of own) roundActors.add(v.label)
    await attributed(`${client.name} restart`, own, [], async () => {
      await client.restart()
      // The open tabs are the account's, in the settings folder: with a
      // shared one they are the other process's last ones, so this process
      // opens its workspaces again, as its user would.
      if (!SHARE_SETTINGS) return
      for (const v of own) {
        const opened = await client.must('open_repository', { localPath: folders[v.folder] })
        if (opened.workspace_id !== v.id) throw new Error(`${v.label} opened again as ${opened.workspace_id}`)
      }
    })
  }
  await stopSaver()

  // Each view's file list, one at a time.
  const rows = {}
  for (const v of views) {
    const reply = await attributed(`${v.label} list_files (after)`, [v], [], () => v.client.invoke('list_files', { workspaceId: v.id }))
    if (!reply.ok) breach('list', `${v.label} list_files failed: ${reply.error}`)
    rows[v.label] = reply.ok ? new Map(reply.value.map((r) => [r.path, r])) : new Map()
  }
  seenNow = new Set()
  await checkLocks(rows)
  standing = seenNow
  await checkSaves()
  await checkBobRevisions()
  await bobActs()
  await worldActs()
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
  const rec = records()
  // The views sharing one list file (A/ws1 and B/ws1 share ws1's folder and
  // its workspace id, so its list).
  const listKey = (v) => `${v.folder}/checkouts_${v.id}.json`
  const sharing = (v) => views.filter((w) => listKey(w) === listKey(v))
  // Whether profile P wrote `path` into the list of its view `v`: its ledger
  // ties the path to v's workspace, or no other profile sharing the list
  // does (a listing no ledger explains is put on every profile sharing it).
  const ownsListing = (profile, v, path) => claims(rec, profile, path).has(v.id) ||
    !sharing(v).some((w) => w.client.profile !== profile && claims(rec, w.client.profile, path).has(w.id))
  for (const [path, user] of locks) {
    if (user !== 'alice') continue
    const naming = views.filter((v, i) => listOf(rec.lists, v).has(path) &&
      views.findIndex((w) => listKey(w) === listKey(v)) === i) // one per list file
    const ledgers = PROFILES.map((p) => `${p} ${ledgerText(rec, p, path)}`).join(', ')
    for (const profile of PROFILES) {
      const mine = naming.filter((v) => sharing(v).some((w) => w.client.profile === profile))
        .map((v) => sharing(v).find((w) => w.client.profile === profile))
      if (mine.length < 2) continue
      const owned = mine.filter((v) => ownsListing(profile, v, path))
      if (owned.length > 1) {
        breach('b-two', `alice's lock on ${path} is in the lists of ${owned.map((v) => v.label).join(' and ')}, both of profile ${profile} (${ledgers})`)
      } else {
        counted('crossProfileLists', `two-profile list ${path}`, `two-profile: ${path} is listed by ${mine.map((v) => v.label).join(' and ')}; profile ${profile}'s ledger ties it to ${owned.map((v) => v.label).join('') || 'none of them'} (${ledgers})`)
      }
    }
    for (const v of naming) {
      if (writable(join(folders[v.folder], path))) continue
      // A file of the shared folder listed for one profile that the other
      // profile's command of this round may have made read-only (to it,
      // the lock is held elsewhere).
      const owners = sharing(v).filter((w) => ownsListing(w.client.profile, w, path)).map((w) => w.client.profile)
      const others = sharing(v).filter((w) => !owners.includes(w.client.profile) && roundActors.has(w.label))
      if (others.length) {
        counted('crossProfileReadOnly', `two-profile read-only ${path}`, `two-profile: ${path} is in ${listKey(v)} for ${owners.join('+')} but read-only after ${others.map((w) => w.label).join('+')} acted there (${ledgers})`)
        continue
      }
      breach('b-ro', `${path} is in ${listKey(v)} (${owners.join('+') || 'no ledger'}) but read-only there (${ledgers})`)
    }
    if (naming.length === 0) counted('orphanLocks', `orphan ${path}`, `orphan lock ${path} (${ledgers})`)
  }
  for (const folder of Object.keys(rec.lists)) {
    for (const [list, paths] of Object.entries(rec.lists[folder])) {
      for (const path of paths) {
        if (locks.get(path) === 'alice') continue
        counted('staleEntries', `stale ${folder}/${list} ${path}`, `stale: ${folder}/${list} names ${path}, whose lock is ${locks.get(path) ?? 'nobody'}'s`)
      }
    }
  }
  // Each ledger against the server and its workspaces' lists.
  for (const profile of PROFILES) {
    for (const [path, e] of rec.ledgers[profile]) {
      if (e.asked_by) log(`${profile}'s ledger still has ${path} asked (${e.ask}) by ${e.asked_by} after every list`)
      if (!e.holder) continue
      const key = `${profile} ${path} ${e.holder}`
      if (locks.get(path) !== 'alice') {
        // Its lock ended by the other profile this round (which took it
        // too): the two-profile case; else one profile's own.
        const two = twoProfile.has(`${profile}|${path}`) || standing.has(`two-profile stale holder ${key}`)
        counted(two ? 'crossProfileStaleHolders' : 'staleHolders', `${two ? 'two-profile ' : ''}stale holder ${key}`,
          `${two ? 'two-profile: ' : ''}${profile}'s ledger gives ${path} to ${e.holder}; the server's lock is ${locks.get(path) ?? 'nobody'}'s`)
      }
      const v = views.find((w) => w.client.profile === profile && w.id === e.holder)
      if (v && !listOf(rec.lists, v).has(path)) {
        // The shared list of ws1 written by the other profile's command
        // (its record of a release takes the path out of the list of that
        // workspace id) is the two-profile case.
        const two = twoProfile.has(`${profile}|${path}`) || standing.has(`two-profile out of step ${key}`)
        counted(two ? 'crossProfileOutOfStep' : 'ledgerOutOfStep', `${two ? 'two-profile ' : ''}out of step ${key}`,
          `${two ? 'two-profile: ' : ''}${profile}'s ledger gives ${path} to ${v.label}, whose list does not name it (${PROFILES.map((p) => `${p} ${ledgerText(rec, p, path)}`).join(', ')}; server: ${locks.get(path) ?? 'nobody'})`)
      }
    }
  }
  // Every lock of alice's is shown held in every view: checked out there,
  // or held by her elsewhere; never free to take.
  for (const v of views) {
    for (const [path, user] of locks) {
      const row = rows[v.label].get(path)
      if (user === 'alice' && row && !row.is_locked) breach('b-free', `${v.label} shows ${path} free (${row.status}); alice holds its lock (${ledgerText(rec, v.client.profile, path)})`)
    }
  }
  // (d) answered locks, while the server lists the same lock.
  const ids = await serverLockIds()
  for (const [key, a] of [...answered]) {
    const lock = ids.get(a.path)
    if (lock?.username !== 'alice' || lock.id !== a.id) {
      answered.delete(key)
      continue
    }
    stats.answeredChecked += 1
    const row = rows[a.view.label].get(a.path)
    if (row && !checkedOutHere(row)) {
      breach('d', `${a.view.label} was answered its check-out of ${a.path} (lock ${a.id}, listed still), but shows it ` +
        `${row.status}${row.locked_by ? ` by ${row.locked_by}` : ''} (${ledgerText(rec, a.view.client.profile, a.path)})`)
      answered.delete(key)
    }
  }
  for (const v of views) {
    const entries = rec.ledgers[v.client.profile]
    for (const [path, row] of rows[v.label]) {
      if (!checkedOutHere(row)) continue
      if (locks.get(path) !== 'alice') breach('b-view', `${v.label} shows ${path} checked out here; the server's lock is ${locks.get(path) ?? 'nobody'}'s`)
      if (entries.get(path)?.holder !== v.id) breach('b-view', `${v.label} shows ${path} checked out here; its ledger says ${ledgerText(rec, v.client.profile, path)}`)
      if (!listOf(rec.lists, v).has(path)) {
        const text = `${v.label} shows ${path} checked out here; its list does not name it (${PROFILES.map((p) => `${p} ${ledgerText(rec, p, path)}`).join(', ')})`
        if (twoProfile.has(`${v.client.profile}|${path}`) || standing.has(`two-profile view ${v.label} ${path}`)) counted('crossProfileViews', `two-profile view ${v.label} ${path}`, `two-profile: ${text}`)
        else breach('b-view', text)
      }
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

// (f) bob's revisions: the revision of the file after each of his is his
// again, or alice's holding his content (she committed on top of it: her
// saves append lines, an editor's save keeps the whole content); one of
// alice's without it replaced or deleted his work unseen.
const bobRevisions = []
const settledBob = new Set()
async function revisionText(path, revision) {
  const key = `${path}@${revision}`
  if (!revisionCache.has(key)) {
    const r = await rest('GET', `/api/files/${repo}/content?path=${encodeURIComponent(path)}&revision=${revision}`, undefined, bobToken)
    revisionCache.set(key, r.status === 200 ? r.body.toString('utf8') : '')
  }
  return revisionCache.get(key)
}
async function checkBobRevisions() {
  for (const b of bobRevisions) {
    if (settledBob.has(`${b.path}|${b.token}`)) continue
    const reply = await restJson('GET', `/api/files/${repo}/history?path=${encodeURIComponent(b.path)}&limit=1000`, undefined, bobToken)
    const commits = (Array.isArray(reply) ? reply : (reply.commits ?? reply.entries ?? [])).slice().reverse()
    const revisions = commits.flatMap((c) => c.files.filter((f) => f.path === b.path)
      .map((f) => ({ author: c.author, revision: f.revision_number })))
    let at = -1
    for (let i = 0; i < revisions.length && at < 0; i += 1)
      if (revisions[i].author === 'bob' && (await revisionText(b.path, revisions[i].revision)) === b.token) at = i
    if (at < 0) {
      breach('f', `bob's revision of ${b.path} (${b.token.trim()}) is not in its history`)
      settledBob.add(`${b.path}|${b.token}`)
      continue
    }
    const next = revisions[at + 1]
    if (!next) continue
    settledBob.add(`${b.path}|${b.token}`)
    if (next.author === 'bob') continue
    if ((await revisionText(b.path, next.revision)).includes(b.token.trim())) continue
    breach('f', `${next.author}'s revision ${next.revision} of ${b.path} replaced bob's revision ${revisions[at].revision} (${b.token.trim()}) without it`)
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
  const content = `bob ${Date.now()}\n`
  await control({ op: 'put_file', repository_id: repo, path, content, author: 'bob' })
  bobRevisions.push({ path, token: content })
  await newAliceCommits()
  stats.bobCommits += 1
  if (random() < 0.7) await restJson('POST', `/api/locks/${repo}/release`, { paths: [path] }, bobToken)
  else bobHolds.add(path)
  log(`bob committed ${path}`)
}

// What else happens to alice's locks between rounds: clocks set anew, an
// administrator, her other machine, a lost ledger.
let clockOffset = 0
// path -> {id, during}: the locks alice's other machine holds (`during`:
// the call whose held release it took it in).
const elsewhereHolds = new Map()
// Paths whose other-machine lock a check-out run beside may have renewed.
const takenAmbiguous = new Set()
async function worldActs() {
  if (random() < 0.15) {
    clockOffset = Math.max(-180, Math.min(180, clockOffset + (random() < 0.5 ? -60 : 60)))
    await control({ op: 'set_clock_offset', seconds: clockOffset })
    stats.clockSteps += 1
    log(`the server's clock now stands ${clockOffset} s from this machine's`)
  }
  if (random() < 0.1) {
    const held = [...await serverLocks()].filter(([, u]) => u === 'alice').map(([p]) => p)
    if (held.length) {
      const path = pick(held)
      await control({ op: 'force_release', repository_id: repo, path })
      elsewhereHolds.delete(path)
      stats.forceReleases += 1
      log(`an administrator force-released alice's lock on ${path}`)
    }
  }
  for (const path of [...elsewhereHolds.keys()]) {
    if (random() < 0.4) {
      await restJson('POST', `/api/locks/${repo}/release`, { paths: [path] }, elsewhereToken)
      elsewhereHolds.delete(path)
      log(`alice's other machine gave back ${path}`)
    }
  }
  if (random() < 0.15) {
    const locks = await serverLocks()
    const path = pick(FILES)
    if (!locks.has(path)) {
      const taken = await restJson('POST', `/api/files/${repo}/checkout`, { paths: [path] }, elsewhereToken)
      if (taken.locks_acquired === 1) {
        elsewhereHolds.set(path, { id: (await serverLockIds()).get(path)?.id, during: '' })
        stats.elsewhereTakes += 1
        log(`alice's other machine checked out ${path}`)
      }
    }
  }
  if (random() < 0.04) {
    const profile = pick(PROFILES)
    const settings = clients[profile].settings
    for (const name of readdirSync(settings).filter((n) => /^lock_ledger_alice@.*\.json$/.test(n))) rmSync(join(settings, name))
    for (const key of [...answered.keys()]) if (answered.get(key).view.client.profile === profile) answered.delete(key)
    const lost = views.filter((v) => v.client.profile === profile)
    for (const other of PROFILES.filter((p) => p !== profile)) {
      for (const [path, e] of readLedger(other)) {
        const holder = views.find((v) => v.client.profile === other && v.id === e.holder)
        if (holder && lost.some((v) => v.folder === holder.folder && v.id === holder.id)) twoProfileNext.add(`${other}|${path}`)
      }
    }
    stats.ledgersDeleted += 1
    log(`${profile}'s ledger of locks deleted`)
  }
}

function keepRound(n) {
  const target = join(DIR, `fail-${n}`)
  mkdirSync(target, { recursive: true })
  for (const f of ['ws1', 'ws2']) cpSync(folders[f], join(target, f), { recursive: true })
  for (const p of PROFILES) cpSync(clients[p].configHome, join(target, `${p}-config`), { recursive: true })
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
// The harness's own SIGINT handler exits at once (its exit hook kills what it
// started), which would cut the round and lose the summary: replaced here;
// the finally below stops the programs.
let stopping = false
process.removeAllListeners('SIGINT')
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
const kinds = (...k) => breaches.filter((b) => k.includes(b.kind)).length
console.log(`SUMMARY seed ${SEED}: rounds ${stats.rounds}, kills ${stats.kills}, commands cut ${stats.cut}, finished ${stats.finished} ` +
  `(failed replies ${stats.failedReplies}), saves made ${saves.length} (exempt ${saves.filter((s) => s.exempt).length}), ` +
  `saves lost ${kinds('a')}; one profile: answered locks shown held elsewhere ${kinds('d')} (of ${stats.answeredChecked} looks), ` +
  `locks in two workspaces' lists ${kinds('b-two')}, ` +
  `releases/commits of a lock another workspace holds ${kinds('c-other')}, of a lock no workspace here held or asked ${kinds('c-none')}, ` +
  `listed but read-only ${kinds('b-ro')}, views wrong ${kinds('b-view')}, her locks shown free ${kinds('b-free')}, list failures ${kinds('list')}; ` +
  `other machine's locks released or committed over ${kinds('e')} (of ${stats.elsewhereTakes} taken between rounds and ${stats.heldReleaseTakes} while a release was held; ` +
  `${stats.elsewhereAmbiguous} beside a check-out run at once); check-outs whose looks after the answer failed ${stats.failedLooks}; ` +
  `counted (appearances): orphan locks ${stats.orphanLocks}, stale list entries ${stats.staleEntries}, ` +
  `ledger holders without the server's lock ${stats.staleHolders}, ledger holders their list misses ${stats.ledgerOutOfStep}; ` +
  `two profiles on one folder: locks listed for both ${stats.crossProfileLists}, read-only after the other ${stats.crossProfileReadOnly}, ` +
  `ends of a lock the other profile's ledger holds ${stats.crossProfileEnds}, ledger holders left without the lock by them ${stats.crossProfileStaleHolders}, ` +
  `ledger holders whose list the other emptied ${stats.crossProfileOutOfStep}, views "checked out here" off the list ${stats.crossProfileViews}; bob commits ${stats.bobCommits}, ` +
  `teammate revisions replaced or deleted ${kinds('f')}; ` +
  `clock steps ${stats.clockSteps}, force releases ${stats.forceReleases}, other machine's check-outs ${stats.elsewhereTakes}, ` +
  `ledgers deleted ${stats.ledgersDeleted}; N ${maxKillMs} ms`)
process.exit(exitCode || (breaches.length ? 1 : 0))
