// The workspace screen's tabs: one state per open workspace, keyed by its
// workspace id, in opening order. Every change merges fields into one tab; a
// change for a tab that was closed meanwhile is dropped.
import { createContext } from 'react'
import { CheckinDraft } from './checkin_draft'
import type { CheckinRuns } from './checkin_runs'
import { same_entries, type Selection } from './file_tree'
import type { Changelist, FileEntry, HistoryEntry, LockInfo, ProjectInfo, Repository, ResultMessage } from './types'

export type SubTab = 'files' | 'history' | 'pending'

export interface WorkspaceTabState {
  repo: Repository
  files: FileEntry[]
  locks: LockInfo[]
  historyEntries: HistoryEntry[]
  deletedPaths: ReadonlySet<string>
  dismissedPaths: ReadonlySet<string>
  changelists: Changelist[]
  activeSubTab: SubTab
  isLoading: boolean
  isSyncingServer: boolean
  isLoadingHistory: boolean
  historyError: string
  checkinResult: ResultMessage | null
  /** The result of the tab's last restore from its history: told beside a check-in's, never in its place. */
  restoreResult: ResultMessage | null
  dataLoaded: boolean
  folderMissing: boolean
  /** The folders opened in the file list, kept while the tab is open (also across visits of other screens). */
  expandedFolders: ReadonlySet<string>
  /**
   * The engine project last detected in the tab's workspace (null: none;
   * undefined: not detected yet): shown again at once when the tab is shown
   * again, until the detection that follows answers.
   */
  projectInfo: ProjectInfo | null | undefined
}

export function fresh_tab(repo: Repository): WorkspaceTabState {
  return {
    repo,
    files: [],
    locks: [],
    historyEntries: [],
    deletedPaths: new Set(),
    dismissedPaths: new Set(),
    changelists: [],
    activeSubTab: 'files',
    isLoading: false,
    isSyncingServer: false,
    isLoadingHistory: false,
    historyError: '',
    checkinResult: null,
    restoreResult: null,
    dataLoaded: false,
    folderMissing: false,
    expandedFolders: new Set(),
    projectInfo: undefined,
  }
}

export interface TabsSnapshot {
  tabs: ReadonlyMap<string, WorkspaceTabState>
  order: readonly string[]
  active: string | null
}

/** A workspace's own name: the one the user gave it, else its repository's. */
export function tab_name(repo: Repository): string {
  return repo.workspace_name || repo.name
}

const last_segment = (path: string | null | undefined) => (path ?? '').split(/[\\/]+/).filter((s) => s !== '').pop() ?? ''

/**
 * The tabs' labels, told apart: a second workspace of one repository (a copy)
 * would carry the first one's name. A tab that shows its repository's name
 * and meets a name shown already adds its folder's name, or a number when
 * that does not tell it apart; a name the user gave is shown as given. The
 * tab bar shows these, and every text that names a tab uses the same.
 */
export function tab_labels(repos: readonly Repository[]): string[] {
  const shown = new Set<string>()
  const given = (r: Repository) => !!r.workspace_name && r.workspace_name !== r.name
  for (const r of repos) if (given(r)) shown.add(tab_name(r))
  return repos.map((r) => {
    const name = tab_name(r)
    if (given(r)) return name
    let unique = name
    if (shown.has(unique)) {
      const folder = last_segment(r.local_path)
      unique = folder !== '' && folder !== name ? `${name} (${folder})` : name
      for (let n = 2; shown.has(unique); n++) unique = `${name} (${String(n)})`
    }
    shown.add(unique)
    return unique
  })
}

export type TabChange = Partial<WorkspaceTabState> | ((tab: WorkspaceTabState) => Partial<WorkspaceTabState>)

/** Which check-in message of a tab a draft is: its changelist's id, or the Files view's check-in dialog's. */
export type DraftKey = number | 'files'

/** A selection kept for a tab, with its drafts: read when its view is shown, written as it changes. */
export interface KeptSelection {
  readonly value: Selection | undefined
  keep: (selection: Selection) => void
}

/** The check-ins of the tabs, as far as their messages go: whether one of tab `id` runs or its end waits for the tab. */
type RunsOfTabs = Pick<CheckinRuns, 'holds' | 'get' | 'subscribe'>

/**
 * What each open workspace keeps beyond the workspace screen, by workspace
 * id: the folders it shows opened, and the check-in messages being written
 * in it. The store goes with the screen, this outlasts it (a visit to another
 * screen finds them as they were left), and forgets a tab when it is closed;
 * its messages once its check-in has ended, or with that end's result when
 * the end waits for the tab, so that a check-in that failed after the close
 * shows its message with its result when the workspace is opened again.
 */
export class TabMemory {
  readonly folders = new Map<string, ReadonlySet<string>>()
  private readonly drafts = new Map<string, Map<DraftKey, CheckinDraft>>()
  private readonly selections = new Map<string, Selection>()
  /** The tabs closed while a check-in of theirs ran: what ends the wait for its end. */
  private readonly waits = new Map<string, () => void>()

  /** The message of `key` being written in workspace `id`; `initial` fills one not begun yet. */
  draft(id: string, key: DraftKey, initial?: string): CheckinDraft {
    let tab = this.drafts.get(id)
    if (tab === undefined) this.drafts.set(id, (tab = new Map()))
    let draft = tab.get(key)
    if (draft === undefined) tab.set(key, (draft = new CheckinDraft(initial)))
    return draft
  }

  /** The files chosen in the Pending view of workspace `id`, kept with its messages. */
  selection(id: string): KeptSelection {
    const selections = this.selections
    return {
      get value() {
        return selections.get(id)
      },
      keep: (selection) => selections.set(id, selection),
    }
  }

  /** Tab `id` is closed; `runs`: the check-ins, whose messages are kept while they need them. */
  forget(id: string, runs?: RunsOfTabs) {
    this.folders.delete(id)
    this.opened(id)
    const drop = () => {
      this.drafts.delete(id)
      this.selections.delete(id)
    }
    if (runs === undefined || !runs.holds(id)) return drop()
    if (!runs.get().has(id)) return
    const stop = runs.subscribe(() => {
      if (runs.get().has(id)) return
      this.opened(id)
      if (!runs.holds(id)) drop()
    })
    this.waits.set(id, stop)
  }

  /** Tab `id` is open (again): what was kept of it is its own again. */
  opened(id: string) {
    const stop = this.waits.get(id)
    this.waits.delete(id)
    stop?.()
  }
}
export const TabMemoryContext = createContext<TabMemory | null>(null)

/** Held outside React so that async work reads the latest state, not a render's copy. */
export class TabStore {
  private snapshot: TabsSnapshot = { tabs: new Map(), order: [], active: null }
  private readonly listeners = new Set<() => void>()

  constructor(
    private readonly memory: TabMemory = new TabMemory(),
    private readonly runs?: RunsOfTabs,
  ) {}

  private opened(repo: Repository): WorkspaceTabState {
    this.memory.opened(repo.workspace_id)
    const tab = fresh_tab(repo)
    const kept = this.memory.folders.get(repo.workspace_id)
    return kept === undefined ? tab : { ...tab, expandedFolders: kept }
  }

  get = (): TabsSnapshot => this.snapshot

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  private set(next: TabsSnapshot) {
    this.snapshot = next
    for (const listener of this.listeners) listener()
  }

  tab(id: string | null): WorkspaceTabState | undefined {
    return id === null ? undefined : this.snapshot.tabs.get(id)
  }

  /** The label of tab `id` as the tab bar shows it (a tab closed: its id). */
  label(id: string): string {
    const { order, tabs } = this.snapshot
    const index = order.indexOf(id)
    if (index < 0) return id
    const repos = order.map((o) => tabs.get(o)?.repo).filter((r): r is Repository => r !== undefined)
    return tab_labels(repos)[index] ?? id
  }

  /** Replaces all tabs (the restore). */
  reset(repos: readonly Repository[]) {
    const tabs = new Map<string, WorkspaceTabState>()
    for (const repo of repos) tabs.set(repo.workspace_id, this.opened(repo))
    this.set({ tabs, order: [...tabs.keys()], active: null })
  }

  add(repo: Repository) {
    if (this.snapshot.tabs.has(repo.workspace_id)) return
    const tabs = new Map(this.snapshot.tabs)
    tabs.set(repo.workspace_id, this.opened(repo))
    this.set({ ...this.snapshot, tabs, order: [...this.snapshot.order, repo.workspace_id] })
  }

  remove(id: string) {
    if (!this.snapshot.tabs.has(id)) return
    const tabs = new Map(this.snapshot.tabs)
    tabs.delete(id)
    this.memory.forget(id, this.runs)
    // The tab shown stays shown, unless it is the one closed.
    const closed = this.snapshot.active === id
    this.set({ ...this.snapshot, tabs, order: this.snapshot.order.filter((o) => o !== id), ...(closed ? { active: null } : {}) })
  }

  activate(id: string | null) {
    if (this.snapshot.active === id) return
    this.set({ ...this.snapshot, active: id })
  }

  /**
   * The check-in message of changelist `key` being written in tab `id`: kept
   * through a switch of view or tab, a check-in that sent nothing and a visit
   * to another screen, until a check-in sends it or the user clears it.
   * `initial` (the changelist's description) fills one not begun yet.
   */
  draft(id: string, key: DraftKey, initial?: string): CheckinDraft {
    // A tab closed meanwhile keeps nothing: its message is one of its own.
    return this.snapshot.tabs.has(id) ? this.memory.draft(id, key, initial) : new CheckinDraft(initial)
  }

  /** The files chosen in tab `id`'s Pending view, kept as its messages are (nothing for a tab closed meanwhile). */
  selection(id: string): KeptSelection {
    return this.snapshot.tabs.has(id) ? this.memory.selection(id) : { value: undefined, keep: () => undefined }
  }

  update(id: string, change: TabChange) {
    const tab = this.snapshot.tabs.get(id)
    if (tab === undefined) return
    let fields = typeof change === 'function' ? change(tab) : change
    // A list loaded again with the same entries (each visit to History, each
    // Status reloads it) stays the list the tab holds, so that what was
    // worked out from it (its tree, its counts) is found again by the list
    // itself: nothing else keeps lists, and a list goes with its tab.
    if (fields.files !== undefined && fields.files !== tab.files && same_entries(tab.files, fields.files)) fields = { ...fields, files: tab.files }
    if (fields.expandedFolders !== undefined) this.memory.folders.set(id, fields.expandedFolders)
    const tabs = new Map(this.snapshot.tabs)
    tabs.set(id, { ...tab, ...fields })
    this.set({ ...this.snapshot, tabs })
  }
}
