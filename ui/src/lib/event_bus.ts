// The page's own events, raised and heard inside the page (never sent to the
// backend). One target for the page's whole life.
//
//   const stop = on_ui_event('accounts-changed', () => reload())
//   ui_event_bus.raise('accounts-changed')

export interface UiEvents {
  'session-expired': undefined
  'account-reauth-required': { serverUrl: string; username: string }
  'accounts-changed': undefined
}

export type UiEventName = keyof UiEvents

class UiEventBus {
  private readonly target = new EventTarget()

  raise<K extends UiEventName>(name: K, ...payload: UiEvents[K] extends undefined ? [] : [UiEvents[K]]): void {
    this.target.dispatchEvent(new CustomEvent(name, { detail: payload[0] }))
  }

  /** Returns the function that removes the listener. */
  on<K extends UiEventName>(name: K, listener: (payload: UiEvents[K]) => void): () => void {
    const wrapped = (event: Event) => listener((event as CustomEvent<UiEvents[K]>).detail)
    this.target.addEventListener(name, wrapped)
    return () => this.target.removeEventListener(name, wrapped)
  }
}

export const ui_event_bus = new UiEventBus()
