import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { ui_event_bus } from '../lib/event_bus'
import { installFakeShell } from '../test/fake-shell'
import { password_change_problem, PasswordChangeScreen } from './PasswordChangeScreen'

describe('password change', () => {
  it.each([
    ['temp-pass', 'short77', 'short77', 'New password must be at least 8 characters.'],
    ['same-8ch', 'same-8ch', 'same-8ch', 'New password must differ from the current one.'],
    ['temp-pass', 'new-pass-1', 'new-pass-2', 'Passwords do not match.'],
    ['temp-pass', 'new-pass-1', 'new-pass-1', null],
  ])('current %j, new %j, confirmation %j: %s', (current, next, confirmation, problem) => {
    expect(password_change_problem(current, next, confirmation)).toBe(problem)
  })

  it('sends the change only when the rules pass, and reports success', async () => {
    const shell = installFakeShell().reply('change_password', 'null')
    const onChanged = vi.fn()
    render(<PasswordChangeScreen username="ann" onChanged={onChanged} />)
    expect(screen.getByText('ann').className).toContain('font-mono')
    const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } })
    type('Current password', 'temp-pass')
    type('New password', 'short')
    fireEvent.click(screen.getByRole('button', { name: 'Update password' }))
    expect((await screen.findByRole('alert')).textContent).toBe('New password must be at least 8 characters.')
    expect(shell.calls).toEqual([])

    type('New password', 'new-pass-1')
    type('Confirm new password', 'new-pass-1')
    fireEvent.click(screen.getByRole('button', { name: 'Update password' }))
    await waitFor(() => expect(onChanged).toHaveBeenCalledTimes(1))
    expect(shell.calls).toEqual([
      { name: 'change_password', args: { currentPassword: 'temp-pass', newPassword: 'new-pass-1' } },
    ])
  })

  it('reads a refused current password as wrong credentials, not as an expired session', async () => {
    installFakeShell().fail('change_password', { code: 'NOT_AUTHENTICATED', error: 'Not authenticated' })
    const expired = vi.fn()
    const stop = ui_event_bus.on('session-expired', expired)
    const onChanged = vi.fn()
    render(<PasswordChangeScreen username="ann" onChanged={onChanged} />)
    const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } })
    type('Current password', 'not-the-temp-pass')
    type('New password', 'new-pass-1')
    type('Confirm new password', 'new-pass-1')
    fireEvent.click(screen.getByRole('button', { name: 'Update password' }))
    expect((await screen.findByRole('alert')).textContent).toBe('Incorrect username or password.')
    stop()
    expect(expired).not.toHaveBeenCalled()
    expect(onChanged).not.toHaveBeenCalled()
  })
})
