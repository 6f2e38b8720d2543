import { render, screen } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { App } from './App'
import { installFakeShell } from './test/fake-shell'

describe('App', () => {
  it('asks for the settings and shows the reply as JSON', async () => {
    const shell = installFakeShell().reply('get_settings', '{"theme":"light","auto_lock":true}')
    render(<App />)

    const shown = await screen.findByLabelText('settings')
    expect(JSON.parse(shown.textContent ?? '')).toEqual({ theme: 'light', auto_lock: true })
    expect(shell.calls).toEqual([{ name: 'get_settings', args: {} }])
  })

  it.each([
    {
      name: 'the command fails',
      install: () => {
        installFakeShell().fail('get_settings', '{"code":"CONFIG_ERROR","error":"Configuration error: bad"}')
      },
      shown: /Configuration error: bad/,
    },
    { name: 'no shell is installed', install: () => {}, shown: /\(window\.__QUARVELL__\) is missing/ },
  ])('shows the failure when $name', async ({ install, shown }) => {
    install()
    render(<App />)
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', expect.stringMatching(shown))
    expect(screen.queryByLabelText('settings')).toBeNull()
  })
})
