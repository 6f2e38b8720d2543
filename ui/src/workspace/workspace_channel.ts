// The backend answers most workspace commands for its current workspace, which
// only a tab switch (or opening, cloning, closing) changes. So that a reply is
// always applied to the tab it was asked for, calls for a tab run only while
// that tab is the backend's current workspace, and a change of the current
// workspace waits until the calls under way have answered (and makes later
// calls wait for it in turn).
//
//   const files = await channel.forTab(tabId, () => invoke_command('list_files'))
//   await channel.change(() => invoke_command('switch_repository', { workspaceId }), () => workspaceId)

/** The call was not made: the backend's current workspace is no longer the tab's. */
export class StaleTab extends Error {
  constructor() {
    super('The workspace is no longer the current one')
  }
}

export const is_stale = (e: unknown) => e instanceof StaleTab

interface Waiter {
  write: boolean
  grant: () => void
}

export class WorkspaceChannel {
  private readers = 0
  private writing = false
  private readonly queue: Waiter[] = []

  constructor(private currentId: string | null = null) {}

  get current(): string | null {
    return this.currentId
  }

  /** What the page learnt of the backend's current workspace without changing it. */
  set current(id: string | null) {
    this.currentId = id
  }

  private acquire(write: boolean): Promise<void> {
    const free = write ? !this.writing && this.readers === 0 : !this.writing
    if (free && this.queue.length === 0) {
      this.take(write)
      return Promise.resolve()
    }
    return new Promise((grant) => this.queue.push({ write, grant }))
  }

  private take(write: boolean) {
    if (write) this.writing = true
    else this.readers++
  }

  private release(write: boolean) {
    if (write) this.writing = false
    else this.readers--
    // First come, first served: a waiting change holds back the calls behind it.
    for (;;) {
      const head = this.queue[0]
      if (head === undefined) return
      const free = head.write ? !this.writing && this.readers === 0 : !this.writing
      if (!free) return
      this.queue.shift()
      this.take(head.write)
      head.grant()
    }
  }

  /** Runs `call` for tab `id` while it is the current workspace; rejects with StaleTab otherwise. */
  async forTab<T>(id: string, call: () => Promise<T>): Promise<T> {
    await this.acquire(false)
    try {
      if (this.currentId !== id) throw new StaleTab()
      return await call()
    } finally {
      this.release(false)
    }
  }

  /**
   * Starts a long call (an upload, a sync) for tab `id`: the backend takes the
   * workspace when the call starts, so a tab switch need not wait for its end.
   */
  async startFor<T>(id: string, call: () => Promise<T>): Promise<T> {
    await this.acquire(false)
    let running: Promise<T>
    try {
      if (this.currentId !== id) throw new StaleTab()
      running = call()
    } finally {
      this.release(false)
    }
    return running
  }

  /** A call that changes the current workspace: `after` names it from the reply. */
  async change<T>(call: () => Promise<T>, after: (reply: T) => string | null): Promise<T> {
    await this.acquire(true)
    try {
      const reply = await call()
      this.currentId = after(reply)
      return reply
    } finally {
      this.release(true)
    }
  }
}
