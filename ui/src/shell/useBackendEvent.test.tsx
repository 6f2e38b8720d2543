import { render } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { useBackendEvent } from './useBackendEvent'

function Listener({ onProgress }: { onProgress: (payload: unknown) => void }) {
  useBackendEvent('upload-progress', onProgress)
  return null
}

describe('useBackendEvent', () => {
  it('hands payloads to the latest handler and ends the subscription when the component goes away', async () => {
    const shell = installFakeShell()
    const first = vi.fn()
    const second = vi.fn()
    const view = render(<Listener onProgress={first} />)
    await vi.waitFor(() => expect(shell.subscriberCount('upload-progress')).toBe(1))
    view.rerender(<Listener onProgress={second} />)
    shell.emit('upload-progress', { done: 3 })
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledWith({ done: 3 })

    view.unmount()
    expect(shell.subscriberCount('upload-progress')).toBe(0)
  })

  it('a component gone before the shell confirmed its subscription still ends it', async () => {
    const shell = installFakeShell()
    shell.holdSubscriptions = true
    const handler = vi.fn()
    render(<Listener onProgress={handler} />).unmount()
    shell.confirmSubscriptions()
    await vi.waitFor(() => expect(shell.ended).toEqual(['upload-progress']))
    shell.emit('upload-progress', {})
    expect(handler).not.toHaveBeenCalled()
  })
})
