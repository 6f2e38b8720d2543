// jsdom lays nothing out, so windowed lists would draw no rows: this gives
// every element a size (a scroll area `viewport` high, rows `row` high).
import { afterEach, beforeEach } from 'vitest'

export function stubLayout(viewport = 600, row = 90): void {
  const saved: Array<[string, PropertyDescriptor | undefined]> = []
  beforeEach(() => {
    const sizes: Record<string, number> = { clientHeight: viewport, clientWidth: 280, offsetHeight: row, offsetWidth: 280 }
    for (const [key, value] of Object.entries(sizes)) {
      saved.push([key, Object.getOwnPropertyDescriptor(HTMLElement.prototype, key)])
      Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get: () => value })
    }
  })
  afterEach(() => {
    for (const [key, descriptor] of saved.splice(0)) {
      if (descriptor) Object.defineProperty(HTMLElement.prototype, key, descriptor)
      else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[key]
    }
  })
}
