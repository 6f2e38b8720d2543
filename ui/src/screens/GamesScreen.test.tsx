import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { BuildInfo, ProjectWithBuildsInfo } from '../games/builds'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { GamesScreen } from './GamesScreen'

const HOUR = 3_600_000

const PROJECTS: ProjectWithBuildsInfo[] = [
  {
    repo_id: 7,
    repo_name: 'My Game!',
    latest_version: '1.2/beta',
    latest_platform: 'Linux',
    latest_config: 'Development',
    total_size: 3 * 1024 * 1024,
    published_at: new Date(Date.now() - 2 * HOUR).toISOString(),
    release_notes: 'New map',
  },
  {
    repo_id: 9,
    repo_name: 'Racer',
    latest_version: '0.9',
    latest_platform: 'Linux',
    latest_config: 'Shipping',
    total_size: 1024,
    published_at: new Date(Date.now() - 5 * 60_000).toISOString(),
  },
]

const BUILDS: BuildInfo[] = [
  { id: 31, version: '1.2/beta', config: 'Development', platform: 'Linux', total_size: 2048, file_count: 3, created_at: new Date().toISOString() },
  { id: 30, version: '1.1', config: 'Shipping', platform: 'Linux', total_size: 1024, file_count: 2, created_at: new Date().toISOString() },
]

function mount(setUp: (shell: FakeShell) => void = () => undefined) {
  const shell = installFakeShell()
    .reply('list_projects_with_builds', JSON.stringify(PROJECTS))
    .reply('list_builds', JSON.stringify(BUILDS))
    .reply('plugin:dialog|open', JSON.stringify('/home/me/games'))
    .reply('cancel_download_build', 'null')
  setUp(shell)
  render(<GamesScreen />)
  return shell
}

const card = (name: string) => screen.getByRole('button', { name: new RegExp(name) })
const row = (version: string) => screen.getByRole('listitem', { name: `v${version}` })

async function expand(name: string) {
  fireEvent.click(card(name))
  return screen.findByRole('list', { name: `Builds of ${name}` })
}

describe('GamesScreen', () => {
  it('lists the projects, then a project’s builds for this platform, and collapses again', async () => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Projects' })
    expect(card('My Game!').textContent).toContain('v1.2/beta')
    expect(card('My Game!').textContent).toContain('3 MB · 2h ago · Linux · Development')
    expect(card('Racer').textContent).toContain('5m ago')

    const list = await expand('My Game!')
    expect(within(list).getAllByRole('listitem')).toHaveLength(2)
    expect(row('1.1').textContent).toContain('1 KB · 2 files · 0m ago')
    const platform = screen.getByText(/^Download and launch game builds · /).textContent?.split('· ')[1]
    expect(shell.calls.find((c) => c.name === 'list_builds')?.args).toEqual({ repoId: 7, platform })

    fireEvent.click(card('My Game!'))
    expect(screen.queryByRole('list', { name: 'Builds of My Game!' })).toBeNull()
    expect(shell.names().filter((n) => n === 'list_builds')).toHaveLength(1)
  })

  it('shows the empty texts and the failures of both lists in the red box', async () => {
    mount((shell) => shell.reply('list_projects_with_builds', '[]'))
    expect(await screen.findByText('No builds available')).toBeTruthy()

    const shell = installFakeShell().fail('list_projects_with_builds', JSON.stringify({ code: 'NETWORK', error: 'Server unreachable' }))
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    expect((await screen.findByRole('alert')).textContent).toBe('Server unreachable')
    shell.reply('list_projects_with_builds', JSON.stringify(PROJECTS)).fail('list_builds', 'Access denied')
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    await screen.findByRole('list', { name: 'Projects' })
    expect(screen.queryByRole('alert')).toBeNull()
    fireEvent.click(card('Racer'))
    expect((await screen.findByRole('alert')).textContent).toBe('Access denied')
    expect(screen.getByText(/^No builds available for /)).toBeTruthy()
  })

  it('never draws the builds of the card open before under the next one', async () => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Projects' })
    await expand('My Game!')
    const racer = shell.hold('list_builds')
    fireEvent.click(card('Racer'))
    expect(screen.queryByRole('list', { name: /^Builds of / })).toBeNull()
    act(() => racer.reject('Access denied'))
    await screen.findByRole('alert')
    expect(screen.queryByRole('list', { name: /^Builds of / })).toBeNull()
  })

  it('downloads into the sanitised subfolder with live progress, then shows where it went', async () => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Projects' })
    await expand('My Game!')
    const download = shell.hold('download_build')
    fireEvent.click(within(row('1.2/beta')).getByRole('button', { name: /Download/ }))

    const progress = await screen.findByRole('group', { name: 'Download progress' })
    expect(shell.calls.find((c) => c.name === 'plugin:dialog|open')?.args).toEqual({
      options: { directory: true, multiple: false, title: 'Choose where to install this build' },
    })
    expect(shell.calls.find((c) => c.name === 'download_build')?.args).toEqual({
      repoId: 7,
      buildId: 31,
      destDir: '/home/me/games',
      subfolder: 'My_Game v1.2_beta Development',
    })
    expect(progress.textContent).toContain('...starting')
    const other = within(row('1.1')).getByRole('button', { name: /Download/ }) as HTMLButtonElement
    expect(other.disabled).toBe(true)
    expect(other.title).toBe('Another download is in progress')

    act(() => shell.emit('download-build-progress', { bytes_processed: 0, total_bytes: 0 }))
    expect(progress.textContent).toContain('...0 B / 0 B')
    act(() => shell.emit('download-build-progress', { bytes_processed: 1535, total_bytes: 2048 }))
    expect(progress.textContent).toContain('74%1.5 KB / 2 KB')

    act(() => download.resolve(JSON.stringify('/home/me/games/My_Game v1.2_beta Development')))
    const done = await screen.findByText(/^Build installed to/)
    expect(done.textContent).toBe('Build installed to /home/me/games/My_Game v1.2_beta Development')
    expect(screen.queryByRole('group', { name: 'Download progress' })).toBeNull()
    expect(other.disabled).toBe(false)
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }))
    expect(screen.queryByText(/^Build installed to/)).toBeNull()
  })

  it.each([
    ['a cancel by the user is silent', { code: 'CANCELLED', error: 'Build download Cancelled' }, null],
    ['any other failure shows its text', { code: 'IO', error: 'Destination folder does not exist: /x' }, 'Destination folder does not exist: /x'],
  ])('%s and clears the row', async (_, failure, shown) => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Projects' })
    await expand('My Game!')
    const download = shell.hold('download_build')
    fireEvent.click(within(row('1.1')).getByRole('button', { name: /Download/ }))
    const progress = await screen.findByRole('group', { name: 'Download progress' })
    act(() => shell.emit('download-build-progress', { bytes_processed: 512, total_bytes: 1024 }))
    fireEvent.click(within(progress).getByRole('button', { name: 'Cancel' }))
    await waitFor(() => expect(shell.names()).toContain('cancel_download_build'))
    act(() => download.reject(JSON.stringify(failure)))
    await waitFor(() => expect(screen.queryByRole('group', { name: 'Download progress' })).toBeNull())
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(shown)
    expect(within(row('1.1')).getByRole('button', { name: /Download/ })).toBeTruthy()
  })

  it('starts nothing when the folder choice is cancelled', async () => {
    const shell = mount((s) => s.reply('plugin:dialog|open', 'null'))
    await screen.findByRole('list', { name: 'Projects' })
    await expand('Racer')
    fireEvent.click(within(row('1.1')).getByRole('button', { name: /Download/ }))
    await waitFor(() => expect(shell.names()).toContain('plugin:dialog|open'))
    expect(shell.names()).not.toContain('download_build')
    expect(screen.queryByRole('group', { name: 'Download progress' })).toBeNull()
  })

  it('shows a build’s files, filtered, and its manifest failure inside the dialog', async () => {
    const manifest = {
      files: [
        { path: 'Content/Paks/Game.pak', size: 2048 },
        { path: 'Game.x86_64', size: 1024 },
      ],
      executable_path: 'Game.x86_64',
    }
    const shell = mount((s) => s.reply('get_build_manifest', JSON.stringify(manifest)))
    await screen.findByRole('list', { name: 'Projects' })
    await expand('My Game!')
    fireEvent.click(within(row('1.2/beta')).getByRole('button', { name: /Files/ }))
    const dialog = await screen.findByRole('dialog', { name: 'Build files · v1.2/beta (Linux · Development)' })
    await within(dialog).findByRole('table')
    expect(shell.calls.find((c) => c.name === 'get_build_manifest')?.args).toEqual({ repoId: 7, buildId: 31 })
    expect(dialog.textContent).toContain('2 files · 2 KB · exe: Game.x86_64')
    const filter = within(dialog).getByPlaceholderText('Filter files...')
    fireEvent.change(filter, { target: { value: ' PAK ' } })
    expect(within(dialog).getAllByRole('row').slice(1).map((r) => r.textContent)).toEqual(['Content/Paks/Game.pak2 KB'])
    fireEvent.change(filter, { target: { value: 'nothing' } })
    expect(within(dialog).getByText('No files match your filter')).toBeTruthy()
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }))
    expect(screen.queryByRole('dialog')).toBeNull()

    shell.fail('get_build_manifest', JSON.stringify({ code: 'SERVER', error: 'Build manifest has no files' }))
    fireEvent.click(within(row('1.1')).getByRole('button', { name: /Files/ }))
    const failed = await screen.findByRole('dialog', { name: 'Build files · v1.1 (Linux · Shipping)' })
    expect(await within(failed).findByText('Build manifest has no files')).toBeTruthy()
    expect(screen.queryByRole('alert')).toBeNull()
  })
})
