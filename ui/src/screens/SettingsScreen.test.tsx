import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { auto_sync_from_field, parallel_uploads_from_field, SettingsScreen } from './SettingsScreen'

const STORED = {
  default_server_url: 'https://srv:8443',
  default_username: 'ann',
  default_repos_path: '/home/ann/Quarvell',
  theme: 'dark',
  show_hidden_files: false,
  auto_sync_interval: 0,
  parallel_uploads: 16,
  recent_repositories: ['kept as it came'],
}

describe('settings fields', () => {
  it.each([
    ['0', 1],
    ['100', 32],
    ['', 1],
    ['7', 7],
  ])('parallel uploads %j store %d', (text, value) => {
    expect(parallel_uploads_from_field(text)).toBe(value)
  })

  it.each([
    ['', 0],
    ['120', 120],
  ])('auto-sync %j stores %d', (text, value) => {
    expect(auto_sync_from_field(text)).toBe(value)
  })
})

describe('SettingsScreen', () => {
  afterEach(() => document.documentElement.classList.add('dark'))

  it('applies the theme at once but stores nothing until Save sends the whole record', async () => {
    const shell = installFakeShell().reply('get_settings', JSON.stringify(STORED)).reply('save_settings', 'null')
    render(<SettingsScreen />)
    const theme = await screen.findByLabelText('Theme')
    fireEvent.change(theme, { target: { value: 'light' } })
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    fireEvent.change(screen.getByLabelText('Default Server address'), { target: { value: '' } })
    fireEvent.change(screen.getByLabelText('Parallel Uploads'), { target: { value: '100' } })
    fireEvent.click(screen.getByLabelText('Show hidden files'))
    expect(shell.names()).toEqual(['get_settings'])

    fireEvent.click(screen.getByRole('button', { name: 'Save' }))
    expect((await screen.findByRole('status')).textContent).toBe('Settings saved successfully')
    expect(shell.calls[1]).toEqual({
      name: 'save_settings',
      args: {
        settings: {
          ...STORED,
          default_server_url: '',
          theme: 'light',
          parallel_uploads: 32,
          show_hidden_files: true,
        },
      },
    })
  })

  it.each([
    { name: 'untouched, the stored address goes back as it came', stored: 'https://srv', type: [], url: 'https://srv' },
    { name: 'a port emptied and typed again', stored: 'https://srv:8443', type: [['Default port', ''], ['Default port', '44209']], url: 'https://srv:44209' },
    { name: 'a port left empty means 8443', stored: 'https://srv:9000', type: [['Default port', '']], url: 'https://srv:8443' },
    { name: 'a host with its port typed', stored: '', type: [['Default Server address', 'other:7000']], url: 'https://other:7000' },
    { name: 'no host is no default server, whatever the port shows', stored: 'https://srv:9000', type: [['Default Server address', '']], url: '' },
  ])('the default server: $name', async ({ stored, type, url }) => {
    const shell = installFakeShell()
      .reply('get_settings', JSON.stringify({ ...STORED, default_server_url: stored }))
      .reply('save_settings', 'null')
    render(<SettingsScreen />)
    await screen.findByLabelText('Default port')
    for (const [label, text] of type) {
      const field = screen.getByLabelText(label ?? '') as HTMLInputElement
      fireEvent.change(field, { target: { value: text } })
      // Shown as typed: an emptied port stays empty.
      if (label === 'Default port') expect(field.value).toBe(text)
    }
    fireEvent.click(screen.getByRole('button', { name: 'Save' }))
    await screen.findByRole('status')
    expect(shell.calls.find((c) => c.name === 'save_settings')?.args).toEqual({
      settings: { ...STORED, default_server_url: url },
    })
  })

  it('opens the folder chooser at the Default Repository Path shown (as typed), and takes the folder chosen', async () => {
    const shell = installFakeShell().reply('get_settings', JSON.stringify(STORED)).reply('plugin:dialog|open', JSON.stringify('/srv/games'))
    render(<SettingsScreen />)
    const field = (await screen.findByLabelText('Default Repository Path')) as HTMLInputElement
    fireEvent.change(field, { target: { value: '/data/repos' } })
    fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }))
    await waitFor(() => expect(field.value).toBe('/srv/games'))
    expect(shell.calls.find((c) => c.name === 'plugin:dialog|open')?.args).toEqual({
      options: { directory: true, multiple: false, title: 'Select Default Repository Folder', defaultPath: '/data/repos' },
    })
  })

  it('keeps the edits with the error when saving fails', async () => {
    installFakeShell()
      .reply('get_settings', JSON.stringify(STORED))
      .fail('save_settings', '{"code":"CONFIG_ERROR","error":"disk full"}')
    render(<SettingsScreen />)
    fireEvent.change(await screen.findByLabelText('Default Username'), { target: { value: 'bob' } })
    fireEvent.click(screen.getByRole('button', { name: 'Save' }))
    expect((await screen.findByRole('alert')).textContent).toBe('disk full')
    await waitFor(() => expect((screen.getByLabelText('Default Username') as HTMLInputElement).value).toBe('bob'))
  })
})
