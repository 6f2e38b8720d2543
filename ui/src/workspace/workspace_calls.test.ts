import ts from 'typescript'
import { describe, expect, it } from 'vitest'
import { COMMANDS } from '../app/commands'
import { late_tab_reads } from '../test/late_tab_reads'
import { is_page_source, page_program, source_at, ui_path } from '../test/page_program'

/** The commands the map marks as acting on a workspace. */
const WORKSPACE = new Set(
  Object.entries(COMMANDS)
    .filter(([, entry]) => (entry as { workspace?: true }).workspace === true)
    .map(([name]) => name),
)

/** The one file that hands a workspace command's name on to the bridge: the calling helper. */
const HELPER = 'workspace/workspace_core.ts'

/** The text of the first argument of the call whose parenthesis opens at `open`. */
function first_argument(source: string, open: number): string {
  let depth = 0
  for (let i = open + 1; i < source.length; i++) {
    const c = source[i]
    if (c === '(' || c === '[' || c === '{') depth++
    else if (c === ')' || c === ']' || c === '}') {
      if (depth === 0) return source.slice(open + 1, i).trim()
      depth--
    } else if (c === ',' && depth === 0) return source.slice(open + 1, i).trim()
  }
  return source.slice(open + 1).trim()
}

/**
 * The calls in `source` that reach the backend past the calling helper with
 * a workspace command, which then acts on whichever tab the backend takes as
 * current when the call arrives: one that names such a command, and one of
 * the bridge itself, which checks no name, with a name it does not know
 * (`helper`: the file may). The typed callers refuse a workspace command
 * forwarded by a name they do not know; the type check holds them to that.
 */
function unnamed_workspace_calls(source: string, helper = false): string[] {
  const found: string[] = []
  for (const call of source.matchAll(/\b(invoke_command_with|invoke_command|invoke)\s*\(/g)) {
    const open = (call.index ?? 0) + call[0].length - 1
    const name = first_argument(source, open)
    const literal = /^(['"`])([a-z_:|]+)\1/.exec(name)
    const offends = literal === null ? call[1] === 'invoke' && !helper : WORKSPACE.has(literal[2] ?? '')
    if (offends) found.push(`${call[1] ?? ''}(${name}`)
  }
  return found
}

/** The page's own sources, named from its root, tests left out. */
function page_sources(): (readonly [string, string])[] {
  const sources = import.meta.glob<string>(['../**/*.{ts,tsx}', '!../**/*.test.{ts,tsx}', '!../test/**', '!../shell/**', '!../app/commands.typecheck.ts'], {
    query: '?raw',
    import: 'default',
    eager: true,
  })
  // This folder's own files come as "./name".
  return Object.entries(sources).map(([path, text]) => [path.replace(/^\.\.\//, '').replace(/^\.\//, 'workspace/'), text] as const)
}

/** What each sample starts with: the tabs' store, the workspace calls, the hooks. */
const SAMPLE_HEAD = `import { useRef, useSyncExternalStore } from 'react'
import type { TabStore } from './tab_store'
import { in_workspace } from './workspace_core'
declare const store: TabStore
declare const confirm_it: () => Promise<boolean>
`
const HEAD_LINES = SAMPLE_HEAD.split('\n').length - 1

/** The Publish dialog as the page has it, and with the workspace it publishes read once the packaged builds are listed. */
const PUBLISH = 'src/workspace/PublishBuildDialog.tsx'
const publish_source = (): string => {
  const text = ts.sys.readFile(`${ts.sys.getCurrentDirectory()}/${PUBLISH}`)
  if (text === undefined) throw new Error(`no ${PUBLISH}`)
  return text
}
const READ_AT_OPEN = '    openedFor.current = id\n'
const LISTED = "      const found = await in_workspace(id, 'list_packaged_configs')\n"
function publish_read_late(text: string): string {
  expect(text).toContain(READ_AT_OPEN)
  expect(text).toContain(LISTED)
  return text.replace(READ_AT_OPEN, '').replace(LISTED, `${LISTED}      openedFor.current = latest.current.workspace()\n`)
}

/** Each form of a read of the tab shown, once after a wait (found) and once where its action begins (not). */
const FORMS: { form: string; late: string; found: string[]; early: string }[] = [
  {
    form: 'a variable',
    late: `export async function sync(id: string) {
  await in_workspace(id, 'sync_files', { paths: null, force: false })
  const tab = store.get().active ?? id
  store.update(tab, { isSyncingServer: false })
}`,
    found: ['3: store.get().active — read after a wait'],
    early: `export async function sync() {
  const id = store.get().active
  if (id === null) return
  await in_workspace(id, 'sync_files', { paths: null, force: false })
  store.update(id, { isSyncingServer: false })
}`,
  },
  {
    form: "a lookup with optional chaining, in a reply's callback",
    late: `export function openFolder(id: string) {
  void in_workspace(id, 'open_project_folder').then(() => {
    const shown = store.tab(store.get().active)?.repo.workspace_id
    if (shown !== undefined) store.update(shown, { checkinResult: null })
  })
}`,
    found: ['2: () => { — a function that reads the tab shown is handed to then, which may call it after a wait'],
    early: `export function openFolder(id: string) {
  void in_workspace(id, 'open_project_folder').then(() => {
    if (store.tab(store.get().active)?.repo.workspace_id === id) store.update(id, { checkinResult: null })
  })
}`,
  },
  {
    form: 'a destructuring',
    late: `export async function refresh(id: string) {
  await in_workspace(id, 'list_files')
  const { active } = store.get()
  if (active !== null) store.update(active, { dataLoaded: false })
}`,
    found: ['3: active — read after a wait'],
    early: `export async function refresh() {
  const { active } = store.get()
  if (active === null) return
  await in_workspace(active, 'list_files')
  store.update(active, { dataLoaded: false })
}`,
  },
  {
    form: 'a destructuring that renames',
    late: `export async function refresh(id: string) {
  await in_workspace(id, 'list_files')
  const { order, active: shown } = store.get()
  if (shown !== null && order.includes(shown)) store.update(shown, { dataLoaded: false })
}`,
    found: ['3: active: shown — read after a wait'],
    early: `export async function refresh() {
  const { active: shown } = store.get()
  if (shown === null) return
  await in_workspace(shown, 'list_files')
  store.update(shown, { dataLoaded: false })
}`,
  },
  {
    form: 'a function with a name of its own',
    late: `const current = () => store.get().active
export async function status(id: string) {
  await in_workspace(id, 'list_files')
  store.update(current() ?? id, { isSyncingServer: false })
}`,
    found: ['4: current() — read after a wait'],
    early: `const current = () => store.get().active
export async function status() {
  const id = current()
  if (id === null) return
  await in_workspace(id, 'list_files')
  store.update(id, { isSyncingServer: false })
}`,
  },
  {
    form: "a hook's function, handed out in what it returns",
    late: `function useTabs() {
  const shown = () => store.get().active
  return { shown }
}
export function useSync() {
  const tabs = useTabs()
  return async (id: string) => {
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(tabs.shown() ?? id, { isSyncingServer: false })
  }
}`,
    found: ['9: tabs.shown() — read after a wait'],
    early: `function useTabs() {
  const shown = () => store.get().active
  return { shown }
}
export function useSync() {
  const tabs = useTabs()
  return async () => {
    const id = tabs.shown()
    if (id === null) return
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(id, { isSyncingServer: false })
  }
}`,
  },
  {
    form: 'a getter',
    late: `const tabs = {
  get shown() {
    return store.get().active
  },
}
export async function status(id: string) {
  await in_workspace(id, 'list_files')
  store.update(tabs.shown ?? id, { isSyncingServer: false })
}`,
    found: ['8: tabs.shown — read after a wait'],
    early: `const tabs = {
  get shown() {
    return store.get().active
  },
}
export async function status() {
  const id = tabs.shown
  if (id === null) return
  await in_workspace(id, 'list_files')
  store.update(id, { isSyncingServer: false })
}`,
  },
  {
    form: 'a callback handed to a helper that calls it after its own wait',
    late: `async function after_list(id: string, then: () => void) {
  await in_workspace(id, 'list_files')
  then()
}
export const press = (id: string) =>
  after_list(id, () => {
    const tab = store.get().active
    if (tab !== null) store.update(tab, { dataLoaded: false })
  })`,
    found: ['3: then() — read after a wait'],
    early: `async function after_list(id: string, then: (tab: string) => void) {
  await in_workspace(id, 'list_files')
  then(id)
}
export const press = () => {
  const id = store.get().active
  if (id !== null) void after_list(id, (tab) => store.update(tab, { dataLoaded: false }))
}`,
  },
  {
    form: 'a method of a class',
    late: `class Shown {
  constructor(private readonly tabs: TabStore) {}
  id() {
    return this.tabs.get().active
  }
}
const shown = new Shown(store)
export async function sync(id: string) {
  await in_workspace(id, 'sync_files', { paths: null, force: false })
  store.update(shown.id() ?? id, { isSyncingServer: false })
}`,
    found: ['10: shown.id() — read after a wait'],
    early: `class Shown {
  constructor(private readonly tabs: TabStore) {}
  id() {
    return this.tabs.get().active
  }
}
const shown = new Shown(store)
export async function sync() {
  const id = shown.id()
  if (id === null) return
  await in_workspace(id, 'sync_files', { paths: null, force: false })
  store.update(id, { isSyncingServer: false })
}`,
  },
  {
    form: 'a method of an object',
    late: `const tabs = {
  shown() {
    return store.get().active
  },
}
export async function sync(id: string) {
  await in_workspace(id, 'sync_files', { paths: null, force: false })
  store.update(tabs.shown() ?? id, { isSyncingServer: false })
}`,
    found: ['8: tabs.shown() — read after a wait'],
    early: `const tabs = {
  shown() {
    return store.get().active
  },
}
export async function sync() {
  const id = tabs.shown()
  if (id === null) return
  await in_workspace(id, 'sync_files', { paths: null, force: false })
  store.update(id, { isSyncingServer: false })
}`,
  },
  {
    form: 'a ref kept on the tab shown',
    late: `export function SyncButton() {
  const snapshot = useSyncExternalStore(store.subscribe, store.get)
  const shown = useRef(snapshot.active)
  shown.current = snapshot.active
  const sync = async (id: string) => {
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(shown.current ?? id, { isSyncingServer: false })
  }
  return <button onClick={() => void sync(snapshot.active ?? '')}>Sync</button>
}`,
    found: ['7: shown.current — read after a wait'],
    early: `export function SyncButton() {
  const snapshot = useSyncExternalStore(store.subscribe, store.get)
  const shown = useRef(snapshot.active)
  shown.current = snapshot.active
  const sync = async () => {
    const id = shown.current
    if (id === null) return
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(id, { isSyncingServer: false })
  }
  return <button onClick={() => void sync()}>Sync</button>
}`,
  },
  {
    form: "a component's prop, called after the component's question",
    late: `function DeleteButton({ onDelete }: { onDelete: () => void }) {
  return <button onClick={async () => (await confirm_it()) && onDelete()}>Delete</button>
}
export function Panel() {
  const remove = () => {
    const tab = store.get().active
    if (tab !== null) store.update(tab, { dataLoaded: false })
  }
  return <DeleteButton onDelete={remove} />
}`,
    found: ['2: onDelete() — read after a wait'],
    early: `function DeleteButton({ onDelete }: { onDelete: () => void }) {
  return <button onClick={async () => (await confirm_it()) && onDelete()}>Delete</button>
}
export function Panel() {
  const { active } = useSyncExternalStore(store.subscribe, store.get)
  return <DeleteButton onDelete={() => active !== null && store.update(active, { dataLoaded: false })} />
}`,
  },
  {
    form: "a hook's object of what it depends on, kept in a ref and read as a property",
    late: `interface Deps {
  active: string | null
}
function useSync(deps: Deps) {
  const latest = useRef(deps)
  latest.current = deps
  return async (id: string) => {
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(latest.current.active ?? id, { isSyncingServer: false })
  }
}
export function SyncButton() {
  const active = useSyncExternalStore(store.subscribe, store.get).active
  const sync = useSync({ active })
  return <button onClick={() => void sync(active ?? '')}>Sync</button>
}`,
    found: ['9: latest.current.active — read after a wait'],
    early: `interface Deps {
  active: string | null
}
function useSync(deps: Deps) {
  const latest = useRef(deps)
  latest.current = deps
  return async () => {
    const id = latest.current.active
    if (id === null) return
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(id, { isSyncingServer: false })
  }
}
export function SyncButton() {
  const active = useSyncExternalStore(store.subscribe, store.get).active
  const sync = useSync({ active })
  return <button onClick={() => void sync()}>Sync</button>
}`,
  },
  {
    form: 'the same object in a variable of the module',
    late: `interface Deps {
  active: string | null
}
let current: Deps = { active: null }
function useSync(deps: Deps) {
  current = deps
  return async (id: string) => {
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(current.active ?? id, { isSyncingServer: false })
  }
}
export function SyncButton() {
  const sync = useSync({ active: useSyncExternalStore(store.subscribe, store.get).active })
  return <button onClick={() => void sync('')}>Sync</button>
}`,
    found: ['9: current.active — read after a wait'],
    early: `interface Deps {
  active: string | null
}
let current: Deps = { active: null }
function useSync(deps: Deps) {
  current = deps
  return async () => {
    const id = current.active
    if (id === null) return
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(id, { isSyncingServer: false })
  }
}
export function SyncButton() {
  const sync = useSync({ active: useSyncExternalStore(store.subscribe, store.get).active })
  return <button onClick={() => void sync()}>Sync</button>
}`,
  },
  {
    form: "a component's props kept in a ref",
    late: `function SyncButton(props: { shown: string | null }) {
  const latest = useRef(props)
  latest.current = props
  const sync = async (id: string) => {
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(latest.current.shown ?? id, { isSyncingServer: false })
  }
  return <button onClick={() => void sync(props.shown ?? '')}>Sync</button>
}
export function Panel() {
  const snapshot = useSyncExternalStore(store.subscribe, store.get)
  return <SyncButton shown={snapshot.active} />
}`,
    found: ['6: latest.current.shown — read after a wait'],
    early: `function SyncButton(props: { shown: string | null }) {
  const latest = useRef(props)
  latest.current = props
  const sync = async () => {
    const id = latest.current.shown
    if (id === null) return
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(id, { isSyncingServer: false })
  }
  return <button onClick={() => void sync()}>Sync</button>
}
export function Panel() {
  const snapshot = useSyncExternalStore(store.subscribe, store.get)
  return <SyncButton shown={snapshot.active} />
}`,
  },
  {
    form: "the tab shown taken from the tabs' snapshot by a destructuring, kept in a ref",
    late: `export function SyncButton() {
  const { active } = useSyncExternalStore(store.subscribe, store.get)
  const shown = useRef(active)
  shown.current = active
  const sync = async (id: string) => {
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(shown.current ?? id, { isSyncingServer: false })
  }
  return <button onClick={() => void sync(active ?? '')}>Sync</button>
}`,
    found: ['7: shown.current — read after a wait'],
    early: `export function SyncButton() {
  const { active } = useSyncExternalStore(store.subscribe, store.get)
  const shown = useRef(active)
  shown.current = active
  const sync = async () => {
    const id = shown.current
    if (id === null) return
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    store.update(id, { isSyncingServer: false })
  }
  return <button onClick={() => void sync()}>Sync</button>
}`,
  },
  {
    form: 'a property of an object kept in a ref, taken by a destructuring',
    late: `function useSync(deps: { active: string | null }) {
  const latest = useRef(deps)
  latest.current = deps
  return async (id: string) => {
    await in_workspace(id, 'sync_files', { paths: null, force: false })
    const { active } = latest.current
    store.update(active ?? id, { isSyncingServer: false })
  }
}
export function SyncButton() {
  const sync = useSync({ active: useSyncExternalStore(store.subscribe, store.get).active })
  return <button onClick={() => void sync('')}>Sync</button>
}`,
    found: ['6: active — read after a wait'],
    early: `function useSync(deps: { active: string | null }) {
  const latest = useRef(deps)
  latest.current = deps
  return async () => {
    const { active } = latest.current
    if (active === null) return
    await in_workspace(active, 'sync_files', { paths: null, force: false })
    store.update(active, { isSyncingServer: false })
  }
}
export function SyncButton() {
  const sync = useSync({ active: useSyncExternalStore(store.subscribe, store.get).active })
  return <button onClick={() => void sync()}>Sync</button>
}`,
  },
]

describe('the reads of the tab shown', () => {
  // One program for every sample: each is a file of its own, checked alone.
  const samples: Record<string, string> = {}
  FORMS.forEach(({ late, early }, i) => {
    samples[`src/workspace/tab_read_late_${String(i)}.tsx`] = SAMPLE_HEAD + late
    samples[`src/workspace/tab_read_early_${String(i)}.tsx`] = SAMPLE_HEAD + early
  })
  let program: ts.Program | undefined
  const reads_in = (path: string, from = HEAD_LINES) => {
    program ??= page_program(samples, true)
    return late_tab_reads(program, [source_at(program, path)]).map((r) => `${String(r.line - from)}: ${r.read} — ${r.why}`)
  }

  it.each(FORMS.map((f, i) => ({ ...f, i })))('are found after a wait, and only then: $form', ({ i, found }) => {
    expect(reads_in(`src/workspace/tab_read_late_${String(i)}.tsx`)).toEqual(found)
    expect(reads_in(`src/workspace/tab_read_early_${String(i)}.tsx`)).toEqual([])
  }, 300_000)

  // The screen hands the dialog the function that reads the tab shown, and
  // the dialog hands its Cancel to the progress dialog: the three files are
  // checked together. (The page as it is: below.)
  it("are found in the Publish dialog once it reads its workspace after the packaged builds' list", () => {
    const moved = publish_read_late(publish_source())
    const line = moved.split('\n').findIndex((l) => l.includes('openedFor.current = latest.current.workspace()')) + 1
    const changed = page_program({ [PUBLISH]: moved })
    const files = [PUBLISH, 'src/screens/WorkspaceScreen.tsx', 'src/workspace/TransferDialogs.tsx'].map((path) => source_at(changed, path))
    expect(late_tab_reads(changed, files).map((r) => `${ui_path(r.file)}:${String(r.line)}: ${r.read} — ${r.why}`)).toEqual([
      `${PUBLISH}:${String(line)}: latest.current.workspace() — read after a wait`,
    ])
  }, 300_000)

  it('come only where an action begins, in every source of the page', () => {
    const page = page_program()
    const files = page.getSourceFiles().filter(is_page_source)
    expect(files.map((f) => ui_path(f.fileName))).toContain('src/workspace/EngineTools.tsx')
    const found = late_tab_reads(page, files).map((r) => `${ui_path(r.file)}:${String(r.line)}: ${r.read} — ${r.why}${r.via === '' ? '' : ` (it reads ${ui_path(r.via)})`}`)
    expect(found).toEqual([])
  }, 300_000)
})

describe('the calls of workspace commands', () => {
  it.each([
    { source: "invoke_command('checkin_files', { paths, message, deletePaths })", found: ["invoke_command('checkin_files'"] },
    { source: 'invoke_command("compile_project")', found: ['invoke_command("compile_project"'] },
    { source: "invoke_command('list_files', { workspaceId: id })", found: ["invoke_command('list_files'"] },
    { source: 'channel.forTab(id, () => invoke(name, args))', found: ['invoke(name'] },
    { source: "invoke_command_with('checkin_files' as never, args)", found: ["invoke_command_with('checkin_files' as never"] },
    { source: "invoke('sync_files', { paths })", found: ["invoke('sync_files'"] },
    { source: "in_workspace(id, 'checkin_files', { paths, message, deletePaths })", found: [] },
    { source: "forTab(id, 'list_files')", found: [] },
    { source: "invoke_command('get_board', { repoId: 3 })", found: [] },
    { source: "invoke_command('switch_repository', { workspaceId: id })", found: [] },
  ])('are found past the calling helper: $source', ({ source, found }) => {
    expect(unnamed_workspace_calls(source)).toEqual(found)
  })

  it('each name their tab, through the calling helper, in every source of the page', () => {
    expect(WORKSPACE.has('checkin_files') && WORKSPACE.has('compile_project')).toBe(true)
    const files = page_sources()
    const found = files.flatMap(([file, text]) => unnamed_workspace_calls(text, file === HELPER).map((call) => `${file}: ${call}`))
    // The walk reads the page's own sources, the check-in's among them.
    expect(files.map(([file]) => file)).toContain('workspace/useFileOperations.ts')
    expect(found).toEqual([])
  })
})
