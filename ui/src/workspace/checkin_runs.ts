// The check-ins under way, by workspace id, and the ends of the runs of a tab
// (check-ins, syncs and restores) that the workspace screen has not shown yet. Held by
// the app frame: the screen goes away on a visit to another screen while its
// check-in goes on, and the screen shown again finds that check-in's busy
// state (its dialog, its tab's spinner), refuses a second check-in of the
// same workspace, and shows the end of one that ended meanwhile. An end is
// its tab's whatever the user did meanwhile: kept until the screen takes it
// for that tab (a sync's, once that tab is shown).
//
// A check-in reaches the back end through `upload` alone (its send needs the
// pass only `upload` hands out), which sends nothing once its tab's close
// has called it off, and holds it while that close is being asked or
// answered: whenever its compile ends, the close decides.
//
//   if (!runs.begin(id)) refuse()
//   try { ...; const sent = await runs.upload(id, (pass) => upload_checkin(pass, args)); if (sent !== true) calledOff(sent); runs.report({ id, result }) } finally { runs.finish(id) }
//
//   const close = runs.closing(id)         // before the question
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
 * answered, a check-in of the tab sends nothing (one whose compile ends
 * meanwhile waits for the answer).
 */
export interface TabClose {
  /** The user agreed to the question: the check-in is off, unless the close is cancelled. */
  agree(): void
  /**
   * The close was cancelled (or its question answered no): a check-in agreed
   * off is on again, and one held goes on; after `close` (a deletion that
   * failed, the tab left open) it stays off, for that reason.
   */
  cancel(): void
  /**
   * The tab is being closed (its files kept or deleted): its check-in is off
   * for good, and none of it starts; one held ends once the close does.
   */
  close(): void
  /** The tab is gone: its workspace may be opened again, with check-ins of its own. */
  done(): void
}

/**
 * Why a check-in sent nothing: its tab was closed, or a deletion of its
 * workspace was begun and failed (the tab stays open; nothing is checked in
 * from a folder whose deletion may have begun).
 */
export type CalledOff = 'closed' | 'deletion failed'

interface Closing {
  agreed: boolean
  final: boolean
  /** Cancelled after it went ahead: a deletion that failed. */
  failed: boolean
  /** The check-ins held for the answer. */
  waiting: (() => void)[]
}

export interface CheckinRun {
  /** The upload has started (before it: the compile gate). */
  uploading: boolean
  /** Why it sends nothing (its tab closed before the upload started), or null while it is on. */
  calledOff: CalledOff | null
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

  /** Claims workspace `id` for a check-in: false while another runs there. */
  begin(id: string): boolean {
    if (this.runs.has(id)) return false
    this.set(id, { uploading: false, calledOff: null, progress: null, appliedAt: 0 })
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
    for (let close = this.closes.get(id); close !== undefined; close = this.closes.get(id)) {
      const waiting = close.waiting
      await new Promise<void>((resume) => waiting.push(resume))
      // Called off for good: its end waits for the tab's removal (so that
      // the tab opened again is told), or for the cancel of a failed deletion.
      if (close.final) return close.failed ? 'deletion failed' : 'closed'
    }
    const run = this.runs.get(id)
    if (run === undefined) return 'closed'
    if (run.calledOff !== null) return run.calledOff
    this.set(id, { uploading: true, calledOff: null, progress: null, appliedAt: 0 })
    await send({ id } as UploadPass)
    return true
  }

  /** The tab of `id` is closed: a check-in of it that has not started uploading will not. */
  callOff(id: string) {
    this.mark(id, 'closed')
  }

  private mark(id: string, calledOff: CalledOff | null) {
    const run = this.runs.get(id)
    if (run !== undefined && !run.uploading && run.calledOff !== calledOff) this.set(id, { ...run, calledOff })
  }

  /**
   * A close of tab `id` is asked (before its question): until it is
   * decided, a check-in of the tab sends nothing. Null while another close
   * of it is under way.
   */
  closing(id: string): TabClose | null {
    if (this.closes.has(id)) return null
    const close: Closing = { agreed: false, final: false, failed: false, waiting: [] }
    this.closes.set(id, close)
    const mine = () => this.closes.get(id) === close
    const resume = () => {
      const waiting = close.waiting
      close.waiting = []
      for (const go of waiting) go()
    }
    return {
      agree: () => {
        if (!mine() || close.final) return
        close.agreed = true
        this.mark(id, 'closed')
      },
      cancel: () => {
        if (!mine()) return
        this.closes.delete(id)
        // A close that went ahead (a deletion that failed) leaves its check-in off, and says why.
        if (close.final) {
          close.failed = true
          this.mark(id, 'deletion failed')
        } else if (close.agreed) this.mark(id, null)
        resume()
      },
      close: () => {
        if (!mine()) return
        close.final = true
        this.callOff(id)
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
