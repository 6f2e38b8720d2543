import { describe, expect, it, vi } from 'vitest'
import { create_session_expiry, EXPIRED_MESSAGE, type SessionExpiryActions } from './session_expiry'

function actions(over: Partial<SessionExpiryActions> = {}) {
  let clock = 1_700_000_000_000
  const a = {
    refresh_token: vi.fn(() => Promise.resolve<unknown>(true)),
    logout: vi.fn(() => Promise.resolve<unknown>(null)),
    check_auth: vi.fn(() => Promise.resolve<unknown>(false)),
    reload: vi.fn(),
    show_login: vi.fn(),
    now: () => clock,
    ...over,
  }
  return { a, advance: (ms: number) => (clock += ms) }
}

describe('session expiry', () => {
  it('renews the token once; a second expiry 3 s later goes straight to the login screen without a logout', async () => {
    const { a, advance } = actions()
    const expired = create_session_expiry(a)
    await expired()
    expect(a.refresh_token).toHaveBeenCalledTimes(1)
    expect(a.show_login).not.toHaveBeenCalled()

    advance(3_000)
    await expired()
    expect(a.refresh_token).toHaveBeenCalledTimes(1)
    expect(a.logout).not.toHaveBeenCalled()
    expect(a.show_login).toHaveBeenCalledWith(EXPIRED_MESSAGE)
  })

  it('renews again once 10 s have passed since the last expiry handled', async () => {
    const { a, advance } = actions()
    const expired = create_session_expiry(a)
    await expired()
    advance(10_000)
    await expired()
    expect(a.refresh_token).toHaveBeenCalledTimes(2)
    expect(a.show_login).not.toHaveBeenCalled()
  })

  it('ignores an expiry that arrives while the renewal is under way', async () => {
    let finish: (renewed: boolean) => void = () => {}
    const { a, advance } = actions({ refresh_token: vi.fn(() => new Promise<unknown>((r) => (finish = r))) })
    const expired = create_session_expiry(a)
    const first = expired()
    advance(20_000)
    await expired()
    expect(a.show_login).not.toHaveBeenCalled()
    finish(true)
    await first
    expect(a.refresh_token).toHaveBeenCalledTimes(1)
  })

  it.each([
    { name: 'renewal refused, another account signed in: reload', refresh: false, other: true, reload: true },
    { name: 'renewal failed, nobody signed in: login screen', refresh: 'throws', other: false, reload: false },
    { name: 'check_auth failing counts as nobody', refresh: false, other: 'throws', reload: false },
  ] as const)('$name', async ({ refresh, other, reload }) => {
    const { a } = actions({
      refresh_token: vi.fn(() => (refresh === 'throws' ? Promise.reject(new Error('x')) : Promise.resolve<unknown>(refresh))),
      logout: vi.fn(() => Promise.reject(new Error('logout fails too'))),
      check_auth: vi.fn(() => (other === 'throws' ? Promise.reject(new Error('x')) : Promise.resolve<unknown>(other))),
    })
    const expired = create_session_expiry(a)
    await expired()
    expect(a.logout).toHaveBeenCalledTimes(1)
    expect(a.reload).toHaveBeenCalledTimes(reload ? 1 : 0)
    expect(a.show_login).toHaveBeenCalledTimes(reload ? 0 : 1)
  })
})
