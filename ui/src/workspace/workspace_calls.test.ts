import { describe, expect, it } from 'vitest'
import { COMMANDS } from '../app/commands'
import { writes_to_shown_tab } from '../test/tab_writes'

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

describe('the writes into a tab after a wait', () => {
  it.each([
    { source: 'store.update(store.get().active, { projectInfo: info })', found: ['1: update(store.get().active'] },
    { source: 'tabs.update(latest.current.activeWorkspace() ?? id, change)', found: ['1: update(latest.current.activeWorkspace() ?? id'] },
    { source: "setNotice(shownTab(), { type: 'error', text })", found: ["1: setNotice(shownTab()"] },
    { source: 'latest.current.setProjectInfo(deps.activeWorkspace(), next)', found: ['1: setProjectInfo(deps.activeWorkspace()'] },
    { source: 'store.update(id, { projectInfo: info })', found: [] },
    { source: "if (store.get().active === id) setNotice(id, { type: 'error', text })", found: [] },
    { source: 'latest.current.setProjectInfo(id, next)', found: [] },
  ])('are found when they read the tab shown: $source', ({ source, found }) => {
    expect(writes_to_shown_tab(source)).toEqual(found)
  })

  // The usual form: the tab shown is kept in a variable, and the write that
  // names it comes after a wait, or the read itself does.
  it.each([
    {
      name: 'a tab read after a reply, kept, then written',
      source: `const sync = async (id: string) => {
        const reply = await in_workspace(id, 'sync_files', { paths: null, force: false })
        const shown = store.get().active
        const tab = shown ?? id
        store.update(tab, { isSyncingServer: false })
      }`,
      found: ['5: update(tab'],
    },
    {
      name: "a notice for the tab shown, told in a reply's callback",
      source: `const openFolder = () => {
        in_workspace(id, 'open_project_folder').then(() => {
          const here = latest.current.activeWorkspace()
          let target = id
          target = here
          latest.current.setNotice(target, { type: 'success', text: 'Opened' })
        })
      }`,
      found: ['6: setNotice(target'],
    },
    {
      name: 'a restore told by a helper that reads the tab shown, called after the download',
      source: `function useRestore(host: Host) {
        const told = useCallback((result: ResultMessage) => {
          const tab = host.activeTab()
          host.report(tab?.repo.workspace_id ?? '', result)
        }, [host])
        const restore = async (id: string) => {
          const n = await in_workspace(id, 'download_commit_files', restoreArgs)
          told({ type: 'success', text: String(n) })
        }
        return restore
      }`,
      found: ["4: report(tab?.repo.workspace_id ?? ''"],
    },
    {
      name: 'a restore sent for the tab shown after the look at the files at risk',
      source: `const getCommitFiles = async (hash: string, id: string) => {
        const risky = await in_workspace(id, 'restore_paths_at_risk', look)
        const tab = hostRef.current.activeTab()
        await commitRestore(hash, risky.paths, 'commit', tab === undefined ? null : for_tab(tab))
      }`,
      found: ["4: commitRestore(tab === undefined ? null : for_tab(tab)"],
    },
    {
      name: 'the tab taken at the press, kept through the waits',
      source: `const sync = async () => {
        const id = store.get().active
        if (id === null) return
        store.update(id, { isSyncingServer: true })
        const tab = store.tab(id)
        await in_workspace(id, 'sync_files', { paths: null, force: false })
        store.update(tab.repo.workspace_id, { isSyncingServer: false })
        if (store.get().active === id) setNotice(id, { type: 'success', text: 'Synced' })
      }`,
      found: [],
    },
    {
      name: 'a helper that reads the tab shown, called only at presses',
      source: `const told = (result: ResultMessage) => {
        const shown = store.get().active
        if (shown !== null) store.update(shown, { checkinResult: result })
      }
      const press = () => told({ type: 'error', text: 'No files' })`,
      found: [],
    },
  ])('are found through the variables that keep the tab: $name', ({ source, found }) => {
    expect(writes_to_shown_tab(source)).toEqual(found)
  })

  it('each name the tab their action began on, in every source of the page', () => {
    const files = page_sources()
    expect(files.map(([file]) => file)).toContain('workspace/EngineTools.tsx')
    expect(files.flatMap(([file, text]) => writes_to_shown_tab(text).map((write) => `${file}: ${write}`))).toEqual([])
  })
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
