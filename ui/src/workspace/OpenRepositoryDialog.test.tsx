import { describe, expect, it } from 'vitest'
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
})
