// The runs of each tab, from the user's press to their end, by workspace id:
// one registry that the tab's close question reads, that an agreed close
// calls off and a cancelled close gives back (check-ins, syncs and Force
// Syncs, restores, publishes). With them, the check-ins under way and the
// ends of the runs that the workspace screen has not shown yet. Held by the
// app frame: the screen goes away on a visit to another screen while its runs
// go on, and the screen shown again finds a check-in's busy state (its dialog,
// its tab's spinner), refuses a second check-in of the same workspace, asks
// about the runs of a tab it closes, and shows the end of one that ended
// meanwhile. An end is its tab's whatever the user did meanwhile: kept until
// the screen takes it for that tab (a sync's, once that tab is shown).
//
// A run enters at the press, before any wait, and each of its sends goes
// through `send`: while a close of its tab is asked or answered it waits for
// the answer (whatever it looked at or compiled meanwhile), and once the user
// agreed, what the close calls off sends nothing. A check-in reaches the back
// end through `upload` alone (its send needs the pass only `upload` hands out).
//
//   const run = runs.enter(id, 'sync-look')                    // at the press
//   try { const look = await run.send('sync-look', () => look()); ...; await run.send('sync', () => sync()) }
//   catch (failure) { if (failure instanceof RunCalledOff) told(failure.why) } finally { run.end() }
//
//   const run = runs.enter(id, 'checkin-start')                 // at the check-in's press, before its wait
//   if (!runs.begin(id, run)) refuse()
//   try { await run.send('compile', () => compile()); const sent = await runs.upload(id, (pass) => upload_checkin(pass, args)); if (sent !== true) calledOff(sent); runs.report({ id, result }) } finally { runs.finish(id) }
//
//   const close = runs.closing(id)         // before the question, which reads runs.stages(id)
//   close.agree(); ...; close.cancel()     // or close.close() once the tab goes, then close.done()
import { createContext } from 'react'
import type { NoticeMessage } from './Notice'
import type { ResultMessage, StampedPath, UploadProgress } from './types'

export const UPLOAD_PROGRESS_GAP_MS = 250

declare const passed: unique symbol
/**
 * What a check-in's send needs: handed out by `CheckinRuns.upload` alone, in
 * the step that finds the check-in still on, so that no other road sends one.
 */
export interface UploadPass {
  readonly id: string
  readonly [passed]: true
}

/**
 * The close of a tab, from its question to its end: while it is asked or
 * answered, a run of the tab sends nothing (one whose look, compile or
 * question ends meanwhile waits for the answer).
 */
export interface TabClose {
  /** The user agreed to the question: what it said is called off is off, unless the close is cancelled. */
  agree(): void
  /**
   * The close was cancelled (or its question answered no): a run agreed off
   * is on again, and one held goes on; after `close` (a deletion that failed,
   * the tab left open) it stays off, for that reason.
   */
  cancel(): void
  /**
   * The tab is being closed (its files kept or deleted): what the close
   * calls off is off for good, and none of it starts; one held ends once the
   * close does.
   */
  close(): void
  /** The tab is gone: its workspace may be opened again, with runs of its own. */
  done(): void
}

/**
 * Why a run sent nothing more: its tab was closed, or a deletion of its
 * workspace was begun and failed (the tab stays open; nothing is sent for a
 * folder whose deletion may have begun).
 */
export type CalledOff = 'closed' | 'deletion failed'

/**
 * What a run of a tab does, as its tab's close meets it: a check-in
 * uploading, or waiting for its compile, or pressed and not begun (its
 * press's wait, its checks); a sync syncing, or looking at the workspace (or
 * asking) first; a restore fetching, or looking (or asking) first; a build
 * being published, or about to be; a build of the project after a sync
 * (editor binaries, project files, a compile), or its binaries' install
 * tried again.
 */
export type TabRun = 'upload' | 'compile' | 'checkin-start' | 'sync' | 'sync-look' | 'restore' | 'restore-look' | 'publish' | 'publish-start' | 'build'

/** In the order the close question names them. */
const STAGES: readonly TabRun[] = ['upload', 'compile', 'checkin-start', 'sync', 'sync-look', 'restore', 'restore-look', 'publish', 'publish-start', 'build']

/**
 * What a close calls off: a run that has sent nothing yet that acts on the
 * workspace (a compile under way runs to its end, and what its check-in
 * would send after it is off), and a build's steps still to come (the one
 * under way runs to its end). The others (an upload, a sync, a restore
 * fetching, a publish) are under way in the back end and go on after the tab
 * is closed.
 */
const OFF_AT_CLOSE: ReadonlySet<TabRun> = new Set<TabRun>(['compile', 'checkin-start', 'sync-look', 'restore-look', 'publish-start', 'build'])

/** A send of a run that its tab's close called off: thrown in its place, with why. */
export class RunCalledOff extends Error {
  constructor(readonly why: CalledOff) {
    super(`Called off: ${why}`)
  }
}

/** A run of a tab, entered at the user's press (`CheckinRuns.enter`). */
export interface RunOfTab {
  readonly tab: string
  /**
   * Sends the run's next step, its stage `stage` from then on: at once,
   * unless a close of its tab is asked or answered (then once it is
   * decided); rejected with `RunCalledOff`, sending nothing, once the close
   * called the run off.
   */
  send<T>(stage: TabRun, send: () => Promise<T>): Promise<T>
  /** Before a step that sends nothing (a question): true once no close of its tab is under way, else why the run is off. */
  ready(): Promise<true | CalledOff>
  /** The run is over: its tab's close no longer meets it. */
  end(): void
}

interface Entry {
  tab: string
  stage: TabRun
  off: CalledOff | null
}

interface Closing {
  agreed: boolean
  final: boolean
  /** The runs this close called off: given back when it is cancelled. */
  marked: Set<Entry>
  /** The runs held for the answer. */
  waiting: (() => void)[]
}

export interface CheckinRun {
  /** The upload has started (before it: the compile gate). */
  uploading: boolean
  /** The last progress applied, and when (`performance.now()`). */
  progress: UploadProgress | null
  appliedAt: number
}

/** What a check-in's end leaves for its tab: the result, and when it succeeded, the files it committed. */
export interface CheckinEnd {
  kind?: 'checkin'
  id: string
  result: ResultMessage
  committed?: { checkedIn: readonly string[]; deleted: readonly string[] }
}

/**
 * What a sync's end leaves for its tab, all shown once that tab is shown: its
 * notice, the files it kept because they changed there (with what stood at
 * each, for "Replace them"), and whether the code it brought asks for the
 * follow-up build.
 */
export interface SyncEnd {
  kind: 'sync'
  id: string
  notice: NoticeMessage
  kept: { paths: readonly string[]; stamps: readonly StampedPath[] }
  build: boolean
}

/**
 * What a restore from a tab's history leaves for its tab: its result, a kind
 * of its own, so that a check-in's end kept beside it for a closed tab is
 * never folded into it (each is told).
 */
export interface RestoreEnd {
  kind: 'restore'
  id: string
  result: ResultMessage
}

/** The end of a run of a tab. */
export type RunEnd = CheckinEnd | SyncEnd | RestoreEnd

/** The kind of run an end is of (a check-in's names none). */
export const end_kind = (end: RunEnd): NonNullable<RunEnd['kind']> => end.kind ?? 'checkin'

/** The screen shown: takes an end for a tab it holds (true), or leaves it for later (false). */
export type CheckinScreen = (end: RunEnd) => boolean

export class CheckinRuns {
  private runs: ReadonlyMap<string, CheckinRun> = new Map()
  /** Each check-in's run of its tab. */
  private readonly checkins = new Map<string, RunOfTab>()
  private readonly entries = new Set<Entry>()
  private kept: RunEnd[] = []
  private readonly closes = new Map<string, Closing>()
  private screen: CheckinScreen | null = null
  private readonly listeners = new Set<() => void>()

  get = (): ReadonlyMap<string, CheckinRun> => this.runs

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  private set(id: string, run: CheckinRun | null) {
    const next = new Map(this.runs)
    if (run === null) next.delete(id)
    else next.set(id, run)
    this.runs = next
    for (const listener of this.listeners) listener()
  }

  /**
   * A run of tab `tab` begins (at the press, before any wait), at `stage`:
   * from now on the tab's close asks about it. One begun while a close of
   * the tab is agreed to or going ahead is off with it.
   */
  enter(tab: string, stage: TabRun): RunOfTab {
    const entry: Entry = { tab, stage, off: null }
    this.entries.add(entry)
    const close = this.closes.get(tab)
    if (close !== undefined && (close.agreed || close.final)) this.callOffEntry(entry, close)
    return {
      tab,
      send: (next, send) => this.step(entry, next, send),
      ready: () => this.ready(entry),
      end: () => {
        this.entries.delete(entry)
      },
    }
  }

  /** What the runs of tab `id` do that its close would meet (those called off already are not met again). */
  stages(id: string): TabRun[] {
    const found = new Set<TabRun>()
    for (const entry of this.entries) if (entry.tab === id && entry.off === null) found.add(entry.stage)
    return STAGES.filter((stage) => found.has(stage))
  }

  /** Waits while a close of the run's tab is asked or answered. */
  private held(entry: Entry): Promise<void> | null {
    const close = this.closes.get(entry.tab)
    if (close === undefined) return null
    return new Promise<void>((resume) => close.waiting.push(resume))
  }

  private ready(entry: Entry): Promise<true | CalledOff> {
    const wait = this.held(entry)
    if (wait === null) return Promise.resolve(entry.off ?? true)
    return wait.then(() => this.ready(entry))
  }

  /** The check and the send in one step: nothing comes between them. */
  private step<T>(entry: Entry, stage: TabRun, send: () => Promise<T>): Promise<T> {
    const wait = this.held(entry)
    if (wait !== null) return wait.then(() => this.step(entry, stage, send))
    if (entry.off !== null) return Promise.reject(new RunCalledOff(entry.off))
    entry.stage = stage
    try {
      return send()
    } catch (failure) {
      return Promise.reject(failure as Error)
    }
  }

  private callOffEntry(entry: Entry, close: Closing) {
    if (entry.off !== null || !OFF_AT_CLOSE.has(entry.stage)) return
    entry.off = 'closed'
    close.marked.add(entry)
  }

  /**
   * Claims workspace `id` for a check-in: false while another runs there.
   * `run`: its run of the tab, entered at its press (the press's wait and
   * the check-in's checks came between); none: one begins here.
   */
  begin(id: string, run?: RunOfTab): boolean {
    if (this.runs.has(id)) return false
    this.checkins.set(id, run ?? this.enter(id, 'checkin-start'))
    this.set(id, { uploading: false, progress: null, appliedAt: 0 })
    return true
  }

  /**
   * Sends the check-in of `id` through `send`, unless it was called off:
   * the one way a check-in reaches the back end. While a close of its tab is
   * asked or answered it waits for the answer. It starts uploading (its
   * dialog shows, with no progress yet) in the step that sends, so no close
   * comes between: true once sent and answered, else why it sent nothing
   * (its tab closed, or its deletion begun); a failure of the send is passed
   * on.
   */
  async upload(id: string, send: (pass: UploadPass) => Promise<unknown>): Promise<true | CalledOff> {
    const run = this.checkins.get(id)
    if (run === undefined) return 'closed'
    try {
      await run.send('upload', () => {
        this.set(id, { uploading: true, progress: null, appliedAt: 0 })
        return send({ id } as UploadPass)
      })
    } catch (failure) {
      if (failure instanceof RunCalledOff) return failure.why
      throw failure
    }
    return true
  }

  /** The tab of `id` is closed: what of its runs has not begun to act on the workspace will not. */
  callOff(id: string) {
    for (const entry of this.entries) if (entry.tab === id && entry.off === null && OFF_AT_CLOSE.has(entry.stage)) entry.off = 'closed'
  }

  /**
   * A close of tab `id` is asked (before its question): until it is
   * decided, a run of the tab sends nothing. Null while another close of it
   * is under way.
   */
  closing(id: string): TabClose | null {
    if (this.closes.has(id)) return null
    const close: Closing = { agreed: false, final: false, marked: new Set(), waiting: [] }
    this.closes.set(id, close)
    const mine = () => this.closes.get(id) === close
    const resume = () => {
      const waiting = close.waiting
      close.waiting = []
      for (const go of waiting) go()
    }
    const callOff = () => {
      for (const entry of this.entries) if (entry.tab === id) this.callOffEntry(entry, close)
    }
    return {
      agree: () => {
        if (!mine() || close.final) return
        close.agreed = true
        callOff()
      },
      cancel: () => {
        if (!mine()) return
        this.closes.delete(id)
        // A close that went ahead (a deletion that failed) leaves what it called off off, and says why.
        for (const entry of close.marked) entry.off = close.final ? 'deletion failed' : null
        close.marked.clear()
        resume()
      },
      close: () => {
        if (!mine()) return
        close.final = true
        callOff()
      },
      done: () => {
        if (!mine()) return
        this.closes.delete(id)
        resume()
      },
    }
  }

  /**
   * An "upload-progress" payload, for the check-in of the workspace it names
   * (none named: the one uploading). Dropped when that check-in has ended (the
   * window can hand over progress after the reply), and an "uploading" one
   * within UPLOAD_PROGRESS_GAP_MS of the last applied.
   */
  progress(payload: UploadProgress, now: number) {
    let id = payload.workspace_id ?? null
    if (!id) {
      const uploading = [...this.runs].filter(([, run]) => run.uploading)
      id = uploading.length === 1 ? (uploading[0] as [string, CheckinRun])[0] : null
    }
    const run = id === null ? undefined : this.runs.get(id)
    if (id === null || run === undefined || !run.uploading) return
    if (payload.phase === 'uploading' && now - run.appliedAt < UPLOAD_PROGRESS_GAP_MS) return
    this.set(id, { ...run, progress: payload, appliedAt: now })
  }

  /** The check-in of `id` is over. */
  finish(id: string) {
    this.checkins.get(id)?.end()
    this.checkins.delete(id)
    if (this.runs.has(id)) this.set(id, null)
  }

  /** The end of a run of tab `end.id`: to the screen shown, or kept until a screen takes it for that tab. */
  report(end: RunEnd) {
    if (this.screen?.(end) === true) return
    this.keep(end)
  }

  /**
   * Kept: one end per tab and kind of run, the newest with what the one
   * before it left untold folded in. What is kept is thus bounded by the
   * tabs, and no tab's end is dropped to make room for another's.
   */
  private keep(end: RunEnd) {
    const before = this.kept.find((e) => e.id === end.id && end_kind(e) === end_kind(end))
    this.kept = [...this.kept.filter((e) => e !== before), before === undefined ? end : folded(before, end)]
  }

  /** Whether a check-in of tab `id` runs, or its end waits for the tab: what it was written with is still the tab's. */
  holds(id: string): boolean {
    return this.runs.has(id) || this.kept.some((end) => end.id === id && end_kind(end) === 'checkin')
  }

  /** The screen shown from now on, handed what was kept for it; the returned function lets it go. */
  attach(screen: CheckinScreen): () => void {
    this.screen = screen
    this.deliver()
    return () => {
      if (this.screen === screen) this.screen = null
    }
  }

  /** Hands the screen the kept ends of the tabs it holds now (its tabs come after it is shown). */
  deliver() {
    const screen = this.screen
    if (screen === null || this.kept.length === 0) return
    // Taken out first: what the screen does with an end can bring it back here.
    const waiting = this.kept
    this.kept = []
    const left = waiting.filter((end) => !screen(end))
    const since = this.kept
    this.kept = left
    for (const end of since) this.keep(end)
  }
}

/**
 * Two ends of one tab's runs of one kind, told as one: the later one's
 * result, with the files either check-in committed, and a sync's files kept
 * by either (a stamp of the later one for a file both kept: what stood there
 * last).
 */
function folded(before: RunEnd, after: RunEnd): RunEnd {
  if (after.kind === 'sync' && before.kind === 'sync') {
    const paths = new Set(after.kept.paths)
    const stamped = new Set(after.kept.stamps.map((s) => s.path))
    return {
      ...after,
      kept: {
        paths: [...before.kept.paths.filter((p) => !paths.has(p)), ...after.kept.paths],
        stamps: [...before.kept.stamps.filter((s) => !stamped.has(s.path)), ...after.kept.stamps],
      },
      build: before.build || after.build,
    }
  }
  if (after.kind !== undefined || before.kind !== undefined) return after
  const committed = [before.committed, after.committed].filter((c) => c !== undefined)
  if (committed.length === 0) return after
  return {
    ...after,
    committed: { checkedIn: committed.flatMap((c) => c.checkedIn), deleted: committed.flatMap((c) => c.deleted) },
  }
}

export const CheckinRunsContext = createContext<CheckinRuns | null>(null)
