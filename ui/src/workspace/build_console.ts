// The build console's state: whether a build runs, its lines, how the last
// one ended and the banner that says so. One store for the whole screen, so
// that the toolbar, the check-in's compile gate and the post-sync build all
// see the same flags at once (the gate reads the cancelled mark right after
// its compile call answers, before React renders again).
import { exit_banner, exit_succeeded, type BuildOutputLine } from './engine'
import type { ResultMessage } from './types'

export const BANNER_MS = 10_000

export interface BuildState {
  running: boolean
  stopRequested: boolean
  /** A "cancelled" event arrived since the last build started. */
  cancelled: boolean
  failed: boolean
  /** A post-sync build runs: the build's own end events only add their lines. */
  postSync: boolean
  lines: readonly string[]
  shown: boolean
  banner: ResultMessage | null
}

const IDLE: BuildState = {
  running: false,
  stopRequested: false,
  cancelled: false,
  failed: false,
  postSync: false,
  lines: [],
  shown: false,
  banner: null,
}

export class BuildConsole {
  private state: BuildState = IDLE
  private readonly listeners = new Set<() => void>()
  private bannerTimer: ReturnType<typeof setTimeout> | undefined

  subscribe = (listener: () => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  get = () => this.state

  private set(change: Partial<BuildState>) {
    const next = { ...this.state, ...change }
    // A build that starts clears the cancel mark; one that ends, the stop request.
    if (change.running === true && !this.state.running) next.cancelled = change.cancelled ?? false
    if (change.running === false) next.stopRequested = false
    this.state = next
    for (const listener of this.listeners) listener()
  }

  /** A build starts: the console shows `lines` alone, and the last build's end is forgotten. */
  start(lines: readonly string[] = []) {
    this.setBanner(null)
    this.set({ running: true, cancelled: false, lines: [...lines], failed: false, shown: true })
  }

  append(...lines: string[]) {
    this.set({ lines: [...this.state.lines, ...lines] })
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

  /** One "ue-build-output" event. */
  event(line: BuildOutputLine) {
    const data = String(line.data)
    if (line.stream === 'cancelled') {
      this.set({ cancelled: true })
      this.append('', '--- Build cancelled ---')
    } else if (line.stream === 'exit') this.append('', `--- Process exited with code ${data} ---`)
    else {
      this.append(data)
      return
    }
    if (this.state.postSync) return
    this.setRunning(false)
    if (line.stream === 'cancelled') {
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
