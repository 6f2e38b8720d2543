// An in-memory stand-in for the shell interface object: canned command replies,
// a record of every call, and events raised by the test.
import type { EventRecord, QuarvellShell } from '../shell/bridge'

type Handler = (record: EventRecord) => void

export class FakeShell implements QuarvellShell {
  /** Every command call, with its arguments parsed back from the JSON text. */
  readonly calls: Array<{ name: string; args: unknown }> = []
  /** The event name of every subscription the page ended, in order. */
  readonly ended: string[] = []
  /** When true, subscriptions stay unconfirmed until `confirmSubscriptions`. */
  holdSubscriptions = false

  private readonly replies = new Map<string, (args: Record<string, unknown>) => Promise<string>>()
  private readonly handlers = new Map<string, Set<Handler>>()
  private unconfirmed: Array<() => void> = []

  /** The command answers with this JSON text. */
  reply(name: string, json: string): this {
    this.replies.set(name, () => Promise.resolve(json))
    return this
  }

  /**
   * The command answers through `answer`: its return value (JSON text) is the
   * reply, a value it throws is the rejection. Replies in order of calls can be
   * scripted by keeping a counter in it.
   */
  handle(name: string, answer: (args: Record<string, unknown>) => string | Promise<string>): this {
    this.replies.set(name, (args) => Promise.resolve().then(() => answer(args)))
    return this
  }

  /**
   * The command's next replies wait until the test settles them: `resolve` with
   * JSON text, or `reject` with the rejection value.
   */
  hold(name: string): { resolve: (json: string) => void; reject: (rejection: unknown) => void } {
    let resolve: (json: string) => void = () => undefined
    let reject: (rejection: unknown) => void = () => undefined
    const reply = new Promise<string>((ok, fail) => {
      resolve = ok
      reject = fail
    })
    this.replies.set(name, () => reply)
    return { resolve, reject }
  }

  /** The command rejects with this value (JSON text of an error object, or a plain text). */
  fail(name: string, rejection: unknown): this {
    this.replies.set(name, () => Promise.reject(rejection))
    return this
  }

  /** As the shells' bridge: the canned JSON text reaches the page as its value, parsed once. */
  invoke_command(name: string, argsJson: string): Promise<unknown> {
    const args = JSON.parse(argsJson) as Record<string, unknown>
    this.calls.push({ name, args })
    const answer = this.replies.get(name)
    if (!answer) return Promise.reject(`Command ${name} not found`)
    return answer(args).then((text) => {
      try {
        return JSON.parse(text) as unknown
      } catch {
        throw `invalid reply to command \`${name}\`: ${text.slice(0, 200)}`
      }
    })
  }

  listen_event(name: string, callback: Handler): Promise<() => void> {
    let set = this.handlers.get(name)
    if (set === undefined) this.handlers.set(name, (set = new Set()))
    set.add(callback)
    const end = () => {
      set.delete(callback)
      this.ended.push(name)
    }
    if (!this.holdSubscriptions) return Promise.resolve(end)
    return new Promise((resolve) => this.unconfirmed.push(() => resolve(end)))
  }

  confirmSubscriptions(): void {
    const pending = this.unconfirmed
    this.unconfirmed = []
    for (const confirm of pending) confirm()
  }

  /** Delivers the event to every handler the shell currently holds for it. */
  emit(event: string, payload: unknown): void {
    for (const handler of this.handlers.get(event) ?? []) handler({ event, payload })
  }

  /** The names of the commands called so far, in order. */
  names(): string[] {
    return this.calls.map((call) => call.name)
  }

  subscriberCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0
  }
}

export function installFakeShell(): FakeShell {
  const fake = new FakeShell()
  window.__QUARVELL__ = fake
  return fake
}
