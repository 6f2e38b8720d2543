import { cleanup, configure } from '@testing-library/react'
import { afterEach, vi } from 'vitest'
import { session } from './sign_in/session'

// jsdom lays nothing out, so it has no scrolling into view; a test that needs
// to see one replaces this.
Element.prototype.scrollIntoView = function scrollIntoView() {}

// A loaded CI machine can take well over the default second to settle a screen.
configure({ asyncUtilTimeout: 10000 })

// Vitest globals are off, so Testing Library cannot unmount on its own.
afterEach(() => {
  cleanup()
  // The signed-in user lives for the page's whole life; each test starts a new page.
  session.clear()
  delete window.__QUARVELL__
})

// Each test is a task of its own, as the user's presses are: a press of one
// test is over before the next test starts (a dialog the next one draws was
// not opened by it).
afterEach(async () => {
  if (!vi.isFakeTimers()) await new Promise((resolve) => setTimeout(resolve, 0))
})
