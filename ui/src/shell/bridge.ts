// The page's only road to the backend: commands called by name and backend events.
//
// Both desktop shells install `window.__QUARVELL__` before the bundle runs: the
// native one over its script message channel, the browser test shell over HTTP
// (`POST /invoke`, events as Server-Sent Events). This module is the one place
// that knows that object; screens call `invoke` and `listen`.
//
//   const settings = await invoke('get_settings')
//   const stop = listen('upload-progress', (record) => show(record.payload))
//   ...
//   stop()

/** What a backend event delivers to its handler; the event's data is `payload`. */
export interface EventRecord<T = unknown> {
  event: string
  payload: T
}

/** The interface object a shell installs on the page. */
export interface QuarvellShell {
  /**
   * Runs the program command `name` with the arguments as JSON text. Resolves
   * with the reply's value, parsed once by the shell's bridge (a file list of
   * a hundred thousand rows is tens of megabytes: it is never JSON text
   * inside JSON); rejects with the command error object as JSON text
   * (`{"code": …, "error": …}`) or with a plain text (the shell's own errors,
   * a reply that is not JSON).
   */
  invoke_command(name: string, argsJson: string): Promise<unknown>
  /**
   * Subscribes `callback` to the backend event `name`. Resolves, once the shell
   * has registered it, with the function that ends the subscription.
   */
  listen_event(name: string, callback: (record: EventRecord) => void): Promise<() => void>
}

declare global {
  interface Window {
    __QUARVELL__?: QuarvellShell
  }
}

export class ShellMissingError extends Error {
  constructor() {
    super(
      'The Quarvell shell interface (window.__QUARVELL__) is missing: ' +
        'the page must run inside the Quarvell desktop shell or its browser test shell',
    )
    this.name = 'ShellMissingError'
  }
}

// Looked up at every call, not once at load: a test or the browser shell may
// install the object after this module was evaluated.
function shell(): QuarvellShell {
  const installed = window.__QUARVELL__
  if (installed === undefined || installed === null) throw new ShellMissingError()
  return installed
}

/**
 * Calls the backend command `command` with `args` (camelCase keys, empty when
 * omitted). Resolves with the reply's value. Rejects with the command error
 * object, or with a text for the shell's own errors and a reply that is not JSON;
 * with a `ShellMissingError` when no shell is installed.
 */
export async function invoke(command: string, args: object = {}): Promise<unknown> {
  const installed = shell()
  try {
    return await installed.invoke_command(command, JSON.stringify(args))
  } catch (failure) {
    throw commandFailure(failure)
  }
}

// The shell sends the error object as JSON text; screens read it as an object.
// A text that is not a JSON object is one of the shell's own messages and stays text.
function commandFailure(failure: unknown): unknown {
  if (typeof failure === 'string') {
    let parsed: unknown
    try {
      parsed = JSON.parse(failure)
    } catch {
      return failure
    }
    if (typeof parsed === 'string') return parsed
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) return parsed
    return failure
  }
  // A transport failure of the browser shell (fetch) arrives as an Error.
  if (failure instanceof Error) return failure.message
  return failure
}

export type Unsubscribe = () => void

/**
 * Subscribes `handler` to the backend event `event` and returns the function
 * that ends the subscription. That function may be called at any time, also
 * before the shell has confirmed the subscription (a component that goes away
 * at once): the subscription is then ended as soon as it is confirmed, and the
 * handler is never called after the function ran. Throws `ShellMissingError`
 * when no shell is installed.
 */
export function listen<T = unknown>(
  event: string,
  handler: (record: EventRecord<T>) => void,
): Unsubscribe {
  const installed = shell()
  let stopped = false
  let unlisten: (() => void) | undefined
  installed
    .listen_event(event, (record) => {
      if (!stopped) handler(record as EventRecord<T>)
    })
    .then(
      (end) => {
        if (stopped) end()
        else unlisten = end
      },
      (failure: unknown) => {
        // No screen can act on this: the events simply do not arrive, and the screen works from its own calls.
        console.error(`subscribing to event \`${event}\` failed:`, commandFailure(failure))
      },
    )
  return () => {
    if (stopped) return
    stopped = true
    const end = unlisten
    unlisten = undefined
    end?.()
  }
}

/**
 * Like `listen`, but resolves only once the shell has confirmed the
 * subscription, so that no event the backend sends after that is missed (a
 * call that reports its progress as events subscribes first, then starts).
 * Rejects with the shell's error text when the subscription fails.
 */
export async function listenConfirmed<T = unknown>(
  event: string,
  handler: (record: EventRecord<T>) => void,
): Promise<Unsubscribe> {
  const installed = shell()
  let stopped = false
  let end: () => void
  try {
    end = await installed.listen_event(event, (record) => {
      if (!stopped) handler(record as EventRecord<T>)
    })
  } catch (failure) {
    throw commandFailure(failure)
  }
  return () => {
    if (stopped) return
    stopped = true
    end()
  }
}
