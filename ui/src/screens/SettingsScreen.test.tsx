import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { number_setting, SettingsScreen } from './SettingsScreen'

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
  // What a number field holds is saved only when it is a value the setting takes: never a "1" or "0" put in its place.
  it.each([
    ['parallel_uploads', '7', 7],
    ['parallel_uploads', ' 32 ', 32],
    ['parallel_uploads', '1', 1],
    ['parallel_uploads', '', 'Parallel Uploads is empty: type a whole number from 1 to 32.'],
    ['parallel_uploads', '0', 'Parallel Uploads must be a whole number from 1 to 32; "0" is not.'],
    ['parallel_uploads', '100', 'Parallel Uploads must be a whole number from 1 to 32; "100" is not.'],
    ['parallel_uploads', '2.5', 'Parallel Uploads must be a whole number from 1 to 32; "2.5" is not.'],
    ['auto_sync_interval', '120', 120],
    ['auto_sync_interval', '0', 0],
    ['auto_sync_interval', '', 'Auto-sync Interval is empty: type a whole number of seconds from 0 to 4294967295 (0 turns auto-sync off).'],
    ['auto_sync_interval', '-60', 'Auto-sync Interval must be a whole number of seconds from 0 to 4294967295 (0 turns auto-sync off); "-60" is not.'],
    ['auto_sync_interval', '4294967296', 'Auto-sync Interval must be a whole number of seconds from 0 to 4294967295 (0 turns auto-sync off); "4294967296" is not.'],
  ] as const)('%s %j: %j', (key, text, result) => {
    expect(number_setting(key, text)).toEqual(typeof result === 'number' ? { ok: true, value: result } : { ok: false, problem: result })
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
    fireEvent.change(screen.getByLabelText('Parallel Uploads'), { target: { value: '24' } })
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
          parallel_uploads: 24,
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

  it.each([
    // Emptied, the field stays empty under the keys: the 7 typed next is 7, not "17".
    { name: 'emptied and typed again', label: 'Parallel Uploads', texts: ['', '7'], left: false, saved: { parallel_uploads: 7 } },
    { name: 'emptied and typed again', label: 'Auto-sync Interval (seconds)', texts: ['', '60'], left: false, saved: { auto_sync_interval: 60 } },
    {
      name: 'emptied and left',
      label: 'Parallel Uploads',
      texts: [''],
      left: true,
      problem: 'Parallel Uploads is empty: type a whole number from 1 to 32.',
    },
    {
      name: 'out of range, saved',
      label: 'Parallel Uploads',
      texts: ['100'],
      left: false,
      problem: 'Parallel Uploads must be a whole number from 1 to 32; "100" is not.',
    },
    {
      name: 'emptied, saved',
      label: 'Auto-sync Interval (seconds)',
      texts: [''],
      left: false,
      problem: 'Auto-sync Interval is empty: type a whole number of seconds from 0 to 4294967295 (0 turns auto-sync off).',
    },
  ])('a number field $name ($label)', async ({ label, texts, left, saved, problem }) => {
    const shell = installFakeShell().reply('get_settings', JSON.stringify(STORED)).reply('save_settings', 'null')
    render(<SettingsScreen />)
    const field = (await screen.findByLabelText(label)) as HTMLInputElement
    for (const text of texts) {
      fireEvent.change(field, { target: { value: text } })
      expect(field.value).toBe(text)
    }
    if (left) {
      fireEvent.blur(field)
      // Said under the field at once; the field keeps what the user left in it.
      expect(screen.getByRole('alert').textContent).toBe(problem)
      expect(field.value).toBe(texts.at(-1))
    }
    fireEvent.click(screen.getByRole('button', { name: 'Save' }))
    if (saved !== undefined) {
      await screen.findByRole('status')
      expect(shell.calls.find((c) => c.name === 'save_settings')?.args).toEqual({ settings: { ...STORED, ...saved } })
      return
    }
    // Refused whole: under the field and under Save, and nothing is sent.
    await waitFor(() => expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([`${problem ?? ''} Nothing was saved.`, problem]))
    expect(field.value).toBe(texts.at(-1))
    expect(shell.names()).toEqual(['get_settings'])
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
