import { act, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { ui_event_bus } from '../lib/event_bus'
import { installFakeShell } from '../test/fake-shell'
import { session, useCurrentUser } from './session'

const user = (username: string, role = 'artist') => JSON.stringify({ username, role })

function Reader({ label }: { label: string }) {
  const current = useCurrentUser()
  return <output aria-label={label}>{current === null ? '-' : `${current.username}/${current.role ?? ''}`}</output>
}

const shown = (label: string) => screen.getByLabelText(label).textContent

describe('the session store', () => {
  it('is fetched once for every reader, and a later reader takes the known user', async () => {
    const shell = installFakeShell().reply('get_current_user', user('ann'))
    render(
      <>
        <Reader label="frame" />
        <Reader label="screen" />
      </>,
    )
    await waitFor(() => expect(shown('frame')).toBe('ann/artist'))
    expect(shown('screen')).toBe('ann/artist')
    expect((await session.current()).username).toBe('ann')
    expect(shell.names()).toEqual(['get_current_user'])
  })

  it('keeps only the newest answer: a fetch overtaken by a later one or by a sign-out is dropped', async () => {
    const shell = installFakeShell()
    const first = shell.hold('get_current_user')
    const older = session.refresh()
    const second = shell.hold('get_current_user')
    const newer = session.refresh()
    second.resolve(user('bob'))
    await newer
    first.resolve(user('ann'))
    await older
    expect(session.user()?.username).toBe('bob')

    const late = shell.hold('get_current_user')
    const fetching = session.refresh()
    session.clear()
    late.resolve(user('bob'))
    await fetching
    expect(session.user()).toBeNull()
  })

  it('follows an account change for the screens reading it; a failed fetch keeps the user shown', async () => {
    const shell = installFakeShell().reply('get_current_user', user('ann'))
    render(<Reader label="frame" />)
    await waitFor(() => expect(shown('frame')).toBe('ann/artist'))

    shell.reply('get_current_user', user('bob', 'lead'))
    act(() => ui_event_bus.raise('accounts-changed'))
    await waitFor(() => expect(shown('frame')).toBe('bob/lead'))

    shell.fail('get_current_user', JSON.stringify({ code: 'NETWORK_ERROR', error: 'down' }))
    act(() => ui_event_bus.raise('accounts-changed'))
    await waitFor(() => expect(shell.names()).toEqual(['get_current_user', 'get_current_user', 'get_current_user']))
    expect(shown('frame')).toBe('bob/lead')
  })
})
