import { cleanup } from '@testing-library/react'
import { afterEach } from 'vitest'

// Vitest globals are off, so Testing Library cannot unmount on its own.
afterEach(() => {
  cleanup()
  delete window.__QUARVELL__
})
