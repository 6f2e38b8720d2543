// The build console's state: whether a build runs, its lines, how the last
// one ended and the banner that says so. One store for the whole screen, so
// that the toolbar, the check-in's compile gate and the post-sync build all
// see the same flags at once (the gate reads the cancelled mark right after
// its compile call answers, before React renders again).
//
// A build prints tens of thousands of lines; the console keeps the newest
// MAX_LINES (and MAX_CHARS of text), counts the ones it let go, and takes
// each of the backend's events (a batch of lines) as one change.
import { exit_banner, exit_succeeded, type BuildOutputBatch, type BuildOutputLine } from './engine'
import type { ResultMessage } from './types'

export const BANNER_MS = 10_000
/** The most lines the console keeps: as many as one event of the backend holds. */
export const MAX_LINES = 10_000
/** The most characters the kept lines hold in all. */
export const MAX_CHARS = 4_000_000

export interface BuildState {
  running: boolean
  stopRequested: boolean
  /** A "cancelled" event arrived since the last build started. */
  cancelled: boolean
  failed: boolean
  /** A post-sync build runs: the build's own end events only add their lines. */
  postSync: boolean
  /** One entry per row: a text's own line breaks start rows of their own. */
  lines: readonly string[]
  /** The earlier lines of this build the console no longer keeps. */
  dropped: number
  shown: boolean
  banner: ResultMessage | null
  /** The label of the workspace the last build ran for (null: not named), which the console and its banner show. */
  workspace: string | null
}

/** What the screen draws of the state, all but the lines: it changes only when these do. */
export type BuildFlags = Omit<BuildState, 'lines' | 'dropped'> & { hasLines: boolean }

/** The console's lines, for its body alone. */
export interface BuildLog {
  lines: readonly string[]
  dropped: number
}

const IDLE: BuildState = {
  running: false,
  stopRequested: false,
  cancelled: false,
  failed: false,
  postSync: false,
  lines: [],
  dropped: 0,
  shown: false,
  banner: null,
  workspace: null,
}

/** The console's rows of these texts. */
function rows_of(texts: readonly string[]): string[] {
  const rows: string[] = []
  for (const text of texts) {
    if (text.includes('\n')) rows.push(...text.split('\n'))
    else rows.push(text)
  }
  return rows
}

function flags_of(state: BuildState): BuildFlags {
  const { running, stopRequested, cancelled, failed, postSync, shown, banner, workspace } = state
  return { running, stopRequested, cancelled, failed, postSync, shown, banner, workspace, hasLines: state.lines.length > 0 }
}

export class BuildConsole {
  private state: BuildState = IDLE
  // Snapshots for subscribers: a batch of lines changes `log` alone, so the
  // screen around the console is not drawn again for it.
  private flagsNow: BuildFlags = flags_of(IDLE)
  private logNow: BuildLog = { lines: IDLE.lines, dropped: IDLE.dropped }
  /** The characters of the kept lines. */
  private chars = 0
  private readonly listeners = new Set<() => void>()
  private bannerTimer: ReturnType<typeof setTimeout> | undefined

  subscribe = (listener: () => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  get = () => this.state
  flags = () => this.flagsNow
  log = () => this.logNow

  private set(change: Partial<BuildState>) {
    const next = { ...this.state, ...change }
    // A build that starts clears the cancel mark; one that ends, the stop request.
    if (change.running === true && !this.state.running) next.cancelled = change.cancelled ?? false
    if (change.running === false) next.stopRequested = false
    this.state = next
    if (next.lines !== this.logNow.lines || next.dropped !== this.logNow.dropped) this.logNow = { lines: next.lines, dropped: next.dropped }
    const flags = flags_of(next)
    if ((Object.keys(flags) as (keyof BuildFlags)[]).some((key) => flags[key] !== this.flagsNow[key])) this.flagsNow = flags
    for (const listener of this.listeners) listener()
  }

  /**
   * A build of workspace `workspace` (its tab's label) starts: the console
   * shows `lines` alone and names that workspace, and the last build's end
   * is forgotten.
   */
  start(lines: readonly string[] = [], workspace: string | null = null) {
    this.setBanner(null)
    this.chars = 0
    this.set({ running: true, cancelled: false, lines: [], dropped: 0, failed: false, shown: true, workspace })
    this.append(...lines)
  }

  append(...lines: string[]) {
    this.add(lines, 0)
  }

  /**
   * Adds `texts` after the kept lines, in one change. `skipped` lines came
   * before them that the backend did not send: the console then keeps
   * nothing from before them, so that its count of what it let go stays
   * whole.
   */
  private add(texts: readonly string[], skipped: number) {
    let kept = this.state.lines
    let dropped = this.state.dropped
    if (skipped > 0) {
      dropped += kept.length + skipped
      kept = []
      this.chars = 0
    }
    const rows = rows_of(texts)
    for (const row of rows) this.chars += row.length
    let lines = kept.length === 0 ? rows : kept.concat(rows)
    let cut = 0
    while (lines.length - cut > MAX_LINES || (this.chars > MAX_CHARS && lines.length - cut > 1)) {
      this.chars -= lines[cut]?.length ?? 0
      cut++
    }
    if (cut > 0) lines = lines.slice(cut)
    this.set({ lines, dropped: dropped + cut })
  }

  setRunning(running: boolean) {
    this.set({ running })
  }

  setPostSync(postSync: boolean) {
    this.set({ postSync })
  }

  setFailed(failed: boolean) {
    this.set({ failed })
  }

  show(shown: boolean) {
    this.set({ shown })
  }

  /** The banner, which goes away by itself after BANNER_MS. */
  setBanner(banner: ResultMessage | null) {
    clearTimeout(this.bannerTimer)
    this.bannerTimer = undefined
    if (banner !== null) this.bannerTimer = setTimeout(() => this.set({ banner: null }), BANNER_MS)
    this.set({ banner })
  }

  /** A command that runs a build failed to start or run it. */
  fail(text: string) {
    this.append('', `Error: ${text}`)
    this.set({ running: false, failed: true })
    this.setBanner({ type: 'error', text })
  }

  /** One "ue-build-output" event: the lines that came since the last one, in order. */
  event(batch: BuildOutputBatch) {
    const records: readonly BuildOutputLine[] = Array.isArray(batch?.lines) ? batch.lines : []
    let skipped = Number(batch?.dropped) > 0 ? Number(batch.dropped) : 0
    let texts: string[] = []
    const flush = () => {
      if (texts.length > 0 || skipped > 0) this.add(texts, skipped)
      texts = []
      skipped = 0
    }
    for (const line of records) {
      const data = String(line.data)
      if (line.stream === 'cancelled') texts.push('', '--- Build cancelled ---')
      else if (line.stream === 'exit') texts.push('', `--- Process exited with code ${data} ---`)
      else {
        texts.push(data)
        continue
      }
      flush()
      this.ended(line.stream === 'cancelled' ? 'cancelled' : 'exit', data)
    }
    flush()
  }

  /** A build's own end: its flags and banner, unless a post-sync build goes on. */
  private ended(stream: 'exit' | 'cancelled', data: string) {
    if (stream === 'cancelled') this.set({ cancelled: true })
    if (this.state.postSync) return
    this.setRunning(false)
    if (stream === 'cancelled') {
      this.setFailed(false)
      this.setBanner({ type: 'success', text: 'Build cancelled' })
    } else {
      this.setFailed(!exit_succeeded(data))
      this.setBanner(exit_banner(data))
    }
  }

  /** Marks a stop requested; false when one already is. */
  requestStop(): boolean {
    if (this.state.stopRequested) return false
    this.set({ stopRequested: true })
    this.append('', '--- Stop requested ---')
    return true
  }

  stopDone() {
    this.set({ stopRequested: false })
  }

  dispose() {
    clearTimeout(this.bannerTimer)
  }
}
