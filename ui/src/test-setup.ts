import { cleanup, configure } from '@testing-library/react'
import { afterEach } from 'vitest'

// A loaded CI machine can take well over the default second to settle a screen.
configure({ asyncUtilTimeout: 10000 })

// Vitest globals are off, so Testing Library cannot unmount on its own.
afterEach(() => {
  cleanup()
  delete window.__QUARVELL__
})
