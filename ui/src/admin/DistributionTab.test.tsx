import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell, type FakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import { DistributionTab, parse_patterns, type DistributionLinkInfo } from './DistributionTab'

const PROJECTS = [
  { id: 1, name: 'Plugins Hub' },
  { id: 2, name: 'Shooter' },
  { id: 3, name: 'Racer' },
]

const LINKS: DistributionLinkInfo[] = [
  {
    id: 11,
    source_repo_id: 1,
    source_repo_name: 'Plugins Hub',
    target_repo_id: 2,
    target_repo_name: 'Shooter',
    path_patterns: ['Plugins/Net/', 'Content/Shared/'],
    is_active: true,
    created_by: 'ada',
    created_at: '2026-04-01T10:00:00Z',
    updated_at: '2026-04-01T10:00:00Z',
    last_publish_at: '2026-04-02T09:30:00Z',
  },
  {
    id: 12,
    source_repo_id: 1,
    source_repo_name: 'Plugins Hub',
    target_repo_id: 3,
    target_repo_name: 'Racer',
    path_patterns: ['Plugins/Net/'],
    is_active: false,
    created_by: 'bob',
    created_at: '2026-04-01T10:00:00Z',
    updated_at: '2026-04-01T10:00:00Z',
    last_publish_at: null,
  },
]

function mount(setUp: (shell: FakeShell) => void = () => undefined) {
  const shell = installFakeShell()
    .reply('list_distribution_links', JSON.stringify(LINKS))
    .reply('create_distribution_link', JSON.stringify(LINKS[0]))
    .reply('update_distribution_link', 'null')
    .reply('delete_distribution_link', 'null')
  setUp(shell)
  render(<DistributionTab projects={PROJECTS} />)
  return shell
}

const link = (name: string) => screen.getByRole('listitem', { name })
const loads = (shell: FakeShell) => shell.names().filter((n) => n === 'list_distribution_links').length
const args = (shell: FakeShell, name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)

async function openNewLink() {
  await screen.findByRole('list', { name: 'Distribution links' })
  fireEvent.click(screen.getByRole('button', { name: /New Link/ }))
  return screen.getByRole('dialog', { name: 'New Distribution Link' })
}

function fill(dialog: HTMLElement, source: number, target: number, patterns: string) {
  fireEvent.change(within(dialog).getByLabelText('Source Repository'), { target: { value: String(source) } })
  fireEvent.change(within(dialog).getByLabelText('Target Repository'), { target: { value: String(target) } })
  fireEvent.change(within(dialog).getByLabelText(/^Path Patterns/), { target: { value: patterns } })
}

describe('DistributionTab', () => {
  it('lists every link of the server with its patterns, state and last publication', async () => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Distribution links' })
    expect(args(shell, 'list_distribution_links')).toEqual([{ repoId: null }])
    expect(link('Plugins Hub to Shooter').textContent).toContain('Plugins/Net/Content/Shared/')
    expect(link('Plugins Hub to Shooter').textContent).toContain('Created by ada · Last published ')
    expect(link('Plugins Hub to Racer').textContent).toContain('Inactive')
    expect(link('Plugins Hub to Racer').textContent).toMatch(/Created by bob$/)
    const publish = (name: string) => within(link(name)).getByRole('button', { name: /Publish$/ }) as HTMLButtonElement
    expect(publish('Plugins Hub to Shooter').disabled).toBe(false)
    expect(publish('Plugins Hub to Racer').disabled).toBe(true)
  })

  it('says when there is no link, and shows a failed load in the error box', async () => {
    mount((s) => s.reply('list_distribution_links', '[]'))
    expect(await screen.findByText('No distribution links configured. Create one to start pushing content between projects.')).toBeTruthy()
    installFakeShell().fail('list_distribution_links', JSON.stringify({ code: 'FORBIDDEN', error: 'Super admin only' }))
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    expect((await screen.findByRole('alert')).textContent).toBe('Super admin only')
  })

  it.each([
    ['a missing target', 1, 0, 'Plugins/A/', 'All fields are required'],
    ['blank patterns', 1, 2, '  \n   ', 'All fields are required'],
    ['no source', 0, 2, 'Plugins/A/', 'All fields are required'],
  ])('refuses %s before any call', async (_, source, target, patterns, text) => {
    const shell = mount()
    const dialog = await openNewLink()
    fill(dialog, source, target, patterns)
    fireEvent.click(within(dialog).getByRole('button', { name: /Create Link/ }))
    expect(within(dialog).getByRole('alert').textContent).toBe(text)
    expect(shell.names()).not.toContain('create_distribution_link')
  })

  it('creates a link with the trimmed patterns, closes, says so and reloads', async () => {
    const shell = mount()
    const dialog = await openNewLink()
    const targets = () => [...within(dialog).getByLabelText('Target Repository').querySelectorAll('option')].map((o) => o.textContent)
    fireEvent.change(within(dialog).getByLabelText('Source Repository'), { target: { value: '2' } })
    expect(targets()).toEqual(['Select target...', 'Plugins Hub', 'Racer'])
    fill(dialog, 1, 3, 'Plugins/Net/\n\n   Content/Shared/  ')
    expect(targets()).toEqual(['Select target...', 'Shooter', 'Racer'])
    fireEvent.click(within(dialog).getByRole('button', { name: /Create Link/ }))
    expect((await screen.findByRole('status')).textContent).toBe('Distribution link created')
    expect(args(shell, 'create_distribution_link')).toEqual([{ sourceRepoId: 1, targetRepoId: 3, pathPatterns: ['Plugins/Net/', 'Content/Shared/'] }])
    expect(screen.queryByRole('dialog')).toBeNull()
    await waitFor(() => expect(loads(shell)).toBe(2))

    // The projects stay chosen for the next link; the patterns start empty.
    fireEvent.click(screen.getByRole('button', { name: /New Link/ }))
    const again = screen.getByRole('dialog', { name: 'New Distribution Link' })
    expect((within(again).getByLabelText('Target Repository') as HTMLSelectElement).value).toBe('3')
    expect((within(again).getByLabelText(/^Path Patterns/) as HTMLTextAreaElement).value).toBe('')
  })

  // A creation sent from a dialog that is then cancelled, and the dialog opened again before its reply.
  async function createThenReopen() {
    const shell = mount()
    const gate = shell.hold('create_distribution_link')
    const dialog = await openNewLink()
    fill(dialog, 1, 3, 'Plugins/Net/')
    fireEvent.click(within(dialog).getByRole('button', { name: /Create Link/ }))
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))
    return { gate, again: await openNewLink() }
  }

  it('a creation that answers after its dialog was closed neither closes nor empties the dialog opened since', async () => {
    const { gate, again } = await createThenReopen()
    fireEvent.change(within(again).getByLabelText(/^Path Patterns/), { target: { value: 'Content/Shared/' } })
    await release(() => gate.resolve(JSON.stringify(LINKS[0])))
    const shown = screen.getByRole('dialog', { name: 'New Distribution Link' })
    expect((within(shown).getByLabelText(/^Path Patterns/) as HTMLTextAreaElement).value).toBe('Content/Shared/')
  })

  it("a creation that fails after its dialog was closed shows its failure on the tab's line, not in the dialog opened since", async () => {
    const { gate, again } = await createThenReopen()
    await release(() => gate.reject(JSON.stringify({ code: 'CONFLICT', error: 'Link already exists' })))
    expect(within(again).queryByRole('alert')).toBeNull()
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual(['Link already exists'])
  })

  it('a chosen project that left the list (deactivated) is neither shown nor sent', async () => {
    const shell = installFakeShell().reply('list_distribution_links', JSON.stringify(LINKS)).reply('create_distribution_link', JSON.stringify(LINKS[0]))
    const view = render(<DistributionTab projects={PROJECTS} />)
    fill(await openNewLink(), 1, 3, 'Plugins/Net/')
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Close' }))
    view.rerender(<DistributionTab projects={PROJECTS.filter((p) => p.id !== 1)} />)
    fireEvent.click(screen.getByRole('button', { name: /New Link/ }))
    const dialog = screen.getByRole('dialog', { name: 'New Distribution Link' })
    expect((within(dialog).getByLabelText('Source Repository') as HTMLSelectElement).value).toBe('0')
    fireEvent.click(within(dialog).getByRole('button', { name: /Create Link/ }))
    expect(within(dialog).getByRole('alert').textContent).toBe('All fields are required')
    expect(shell.names()).not.toContain('create_distribution_link')
  })

  it('keeps the dialog open with the server’s refusal', async () => {
    mount((s) => s.fail('create_distribution_link', JSON.stringify({ code: 'CONFLICT', error: 'Link already exists' })))
    const dialog = await openNewLink()
    fill(dialog, 1, 2, 'Plugins/Net/')
    fireEvent.click(within(dialog).getByRole('button', { name: /Create Link/ }))
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Link already exists')
    expect((within(dialog).getByLabelText(/^Path Patterns/) as HTMLTextAreaElement).value).toBe('Plugins/Net/')
  })

  it('asks before deleting a link, and deletes only on yes', async () => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Distribution links' })
    fireEvent.click(within(link('Plugins Hub to Racer')).getByRole('button', { name: 'Delete link' }))
    let question = screen.getByRole('dialog', { name: 'Delete distribution link' })
    expect(question.textContent).toContain('The link from Plugins Hub to Racer')
    fireEvent.click(within(question).getByRole('button', { name: 'Cancel' }))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(shell.names()).not.toContain('delete_distribution_link')

    fireEvent.click(within(link('Plugins Hub to Racer')).getByRole('button', { name: 'Delete link' }))
    question = screen.getByRole('dialog', { name: 'Delete distribution link' })
    fireEvent.click(within(question).getByRole('button', { name: 'Delete' }))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(args(shell, 'delete_distribution_link')).toEqual([{ linkId: 12 }])
    await waitFor(() => expect(loads(shell)).toBe(2))
  })

  it('switches a link on and off with the inverted state and no patterns', async () => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Distribution links' })
    fireEvent.click(within(link('Plugins Hub to Shooter')).getByRole('button', { name: 'Deactivate' }))
    fireEvent.click(within(link('Plugins Hub to Racer')).getByRole('button', { name: 'Activate' }))
    await waitFor(() => expect(loads(shell)).toBe(3))
    expect(args(shell, 'update_distribution_link')).toEqual([
      { linkId: 11, pathPatterns: null, isActive: false },
      { linkId: 12, pathPatterns: null, isActive: true },
    ])
  })

  it('publishes a link and reports the counts; a failed publish keeps the last report', async () => {
    const shell = mount((s) =>
      s.reply('publish_distribution', JSON.stringify({ source_files_found: 9, files_updated: 4, files_skipped_locked: 1, files_unchanged: 4 })),
    )
    await screen.findByRole('list', { name: 'Distribution links' })
    const publish = () => within(link('Plugins Hub to Shooter')).getByRole('button', { name: /Publish$/ }) as HTMLButtonElement
    const gate = shell.hold('publish_distribution')
    fireEvent.click(publish())
    await waitFor(() => expect(publish().disabled).toBe(true))
    act(() => gate.resolve(JSON.stringify({ source_files_found: 9, files_updated: 4, files_skipped_locked: 1, files_unchanged: 4 })))
    const report = 'Published: 9 source files found, 4 updated, 1 skipped (locked), 4 unchanged'
    expect((await screen.findByRole('status')).textContent).toBe(report)
    await screen.findByRole('list', { name: 'Distribution links' })
    expect(publish().disabled).toBe(false)

    shell.fail('publish_distribution', JSON.stringify({ code: 'LOCKED', error: 'Target is locked' }))
    fireEvent.click(publish())
    expect((await screen.findByRole('alert')).textContent).toBe('Target is locked')
    expect(screen.getByRole('status').textContent).toBe(report)
  })

  it('shows the server’s new pending files and history in the open panels after a publish', async () => {
    const before = { total_pending: 1, pending_files: [{ path: 'Plugins/Net/Net.uplugin', source_revision: 4, status: 'new' }] }
    const shell = mount((s) =>
      s
        .reply('distribution_status', JSON.stringify(before))
        .reply('distribution_history', '[]')
        .reply('publish_distribution', JSON.stringify({ source_files_found: 1, files_updated: 1, files_skipped_locked: 0, files_unchanged: 0 })),
    )
    await screen.findByRole('list', { name: 'Distribution links' })
    fireEvent.click(within(link('Plugins Hub to Shooter')).getByRole('button', { name: 'Show pending files' }))
    fireEvent.click(within(link('Plugins Hub to Shooter')).getByRole('button', { name: 'Publish history' }))
    await screen.findByText('Pending Files (1)')
    await screen.findByText('No publications yet.')
    shell
      .reply('distribution_status', JSON.stringify({ total_pending: 0, pending_files: [] }))
      .reply('distribution_history', JSON.stringify([{ id: 1, files_updated: 1, files_skipped: 0, published_by: 'ada', created_at: '2026-04-02T09:30:00Z' }]))
    fireEvent.click(within(link('Plugins Hub to Shooter')).getByRole('button', { name: /Publish$/ }))
    expect(await screen.findByText('All files are up to date.')).toBeTruthy()
    expect(await screen.findByText('1 updated, 0 skipped')).toBeTruthy()
  })

  it('opens and closes the pending files of a link without a second call', async () => {
    const status = {
      total_pending: 3,
      pending_files: [
        { path: 'Plugins/Net/Net.uplugin', source_revision: 4, status: 'new' },
        { path: 'Content/Shared/M.uasset', source_revision: 7, status: 'locked' },
        { path: 'Plugins/Net/Source/A.cpp', source_revision: 2, status: 'modified' },
      ],
    }
    const shell = mount((s) => s.reply('distribution_status', JSON.stringify(status)).reply('distribution_history', '[]'))
    await screen.findByRole('list', { name: 'Distribution links' })
    const toggle = within(link('Plugins Hub to Shooter')).getByRole('button', { name: 'Show pending files' })
    fireEvent.click(toggle)
    const panel = await within(link('Plugins Hub to Shooter')).findByRole('region', { name: 'Pending files' })
    await within(panel).findByText('Pending Files (3)')
    expect(within(panel).getAllByRole('listitem').map((r) => [r.querySelector('[aria-label]')?.getAttribute('aria-label'), r.textContent])).toEqual([
      ['new', 'Plugins/Net/Net.uplugin' + 'rev 4'],
      ['locked', 'Content/Shared/M.uasset' + 'rev 7'],
      ['changed', 'Plugins/Net/Source/A.cpp' + 'rev 2'],
    ])
    // The history panel opens under another link beside it.
    fireEvent.click(within(link('Plugins Hub to Racer')).getByRole('button', { name: 'Publish history' }))
    expect(await within(link('Plugins Hub to Racer')).findByText('No publications yet.')).toBeTruthy()
    fireEvent.click(toggle)
    expect(within(link('Plugins Hub to Shooter')).queryByRole('region', { name: 'Pending files' })).toBeNull()
    expect(args(shell, 'distribution_status')).toEqual([{ linkId: 11 }])
    expect(within(link('Plugins Hub to Racer')).getByRole('region', { name: 'Publish history' })).toBeTruthy()
  })

  it('never shows one link’s pending files under another, and closes the panel on failure', async () => {
    const shell = mount()
    await screen.findByRole('list', { name: 'Distribution links' })
    const pending = (name: string) => within(link(name)).getByRole('button', { name: 'Show pending files' })
    const late = shell.hold('distribution_status')
    fireEvent.click(pending('Plugins Hub to Shooter'))
    await waitFor(() => expect(shell.names()).toContain('distribution_status'))
    shell.reply('distribution_status', JSON.stringify({ total_pending: 1, pending_files: [{ path: 'Racer.uplugin', source_revision: 1, status: 'new' }] }))
    fireEvent.click(pending('Plugins Hub to Racer'))
    const panel = await within(link('Plugins Hub to Racer')).findByRole('region', { name: 'Pending files' })
    await within(panel).findByText('Racer.uplugin')
    expect(within(link('Plugins Hub to Shooter')).queryByRole('region', { name: 'Pending files' })).toBeNull()
    act(() => late.resolve(JSON.stringify({ total_pending: 1, pending_files: [{ path: 'Shooter.uplugin', source_revision: 1, status: 'new' }] })))
    await act(() => Promise.resolve())
    expect(within(panel).getByText('Racer.uplugin')).toBeTruthy()
    expect(screen.queryByText('Shooter.uplugin')).toBeNull()

    shell.fail('distribution_status', 'Link not found')
    fireEvent.click(pending('Plugins Hub to Racer'))
    fireEvent.click(pending('Plugins Hub to Racer'))
    expect((await screen.findByRole('alert')).textContent).toBe('Link not found')
    expect(screen.queryByRole('region', { name: 'Pending files' })).toBeNull()
  })
})

it('parse_patterns keeps each non-blank line, trimmed', () => {
  expect(parse_patterns(' Plugins/A/ \n\n\tContent/B/\n   ')).toEqual(['Plugins/A/', 'Content/B/'])
})
