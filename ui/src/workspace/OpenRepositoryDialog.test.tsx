import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { open_repository_dialog } from '../test/quiet_views'
import { clone_arguments, proposed_repository_name } from './OpenRepositoryDialog'

describe('the open-repository dialog', () => {
  const art = { id: 4, name: 'Art' }

  it.each([
    ['  Art copy  ', true, { localPath: '/home/ann/Art copy', workspaceName: 'Art copy', skipDownload: false }],
    ['', true, { localPath: '/home/ann/Art', workspaceName: null, skipDownload: false }],
    ['Art', false, { localPath: '/home/ann/Art', workspaceName: null, skipDownload: true }],
  ])('clones with the typed name %j (download %s)', (typed, download, expected) => {
    expect(clone_arguments(art, '/home/ann', typed, download)).toEqual({ repoId: '4', repoName: 'Art', ...expected })
  })

  it.each([
    ['/home/ann/Projects/Shooter/', 'Shooter'],
    ['C:\\Games\\Racer\\', 'Racer'],
    ['/', ''],
  ])('proposes for %j the name %j', (path, name) => {
    expect(proposed_repository_name(path)).toBe(name)
  })

  it.each([
    ['the repositories folder of the settings', JSON.stringify({ default_repos_path: '/home/ann/Repos' }), { defaultPath: '/home/ann/Repos' }],
    ['where the picker likes, without one', JSON.stringify({ default_repos_path: '' }), {}],
  ])('its folder pickers open in %s', async (_, settings, start) => {
    const shell = installFakeShell().reply('get_settings', settings).reply('plugin:dialog|open', 'null')
    render(open_repository_dialog({ repositories: [art], canCreate: true }))
    for (const name of [/^Clone$/, /Open Local Repository/, /New Repository from a Project Folder/]) {
      const before = shell.calls.filter((c) => c.name === 'plugin:dialog|open').length
      fireEvent.click(screen.getByRole('button', { name }))
      await waitFor(() => expect(shell.calls.filter((c) => c.name === 'plugin:dialog|open').length).toBe(before + 1))
    }
    for (const call of shell.calls.filter((c) => c.name === 'plugin:dialog|open'))
      expect(call.args).toEqual({ options: { directory: true, multiple: false, title: expect.any(String) as string, ...start } })
  })
})

