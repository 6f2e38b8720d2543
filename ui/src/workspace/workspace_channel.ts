// The backend's current workspace changes with a tab switch (or opening,
// cloning, closing). Every workspace call names its tab; the screen's loads
// and refreshes of a tab also run only while that tab is the backend's
// current workspace, so that they order with the switches: a change of the
// current workspace waits until the calls under way have answered (and makes
// later calls wait for it in turn), and a tab no longer current loads again
// when it is shown again.
//
//   const files = await channel.forTab(tabId, () => in_workspace(tabId, 'list_files'))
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
