import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { cancel_unpinned } from '../test/transfer_layout'
import { CheckinRuns, type TabClose } from './checkin_runs'
import { publish_progress_view, PublishBuildButton, PublishBuildLayers, usePublishBuild } from './PublishBuildDialog'

function Host({ buildRunning = false, runs }: { buildRunning?: boolean; runs?: CheckinRuns }) {
  const publish = usePublishBuild({ workspace: () => 'w1', runs })
  return (
    <>
      <PublishBuildButton publish={publish} buildRunning={buildRunning} />
      <PublishBuildLayers publish={publish} />
    </>
  )
}

const RESULT = { build_id: 4, version: '0.3.0', platform: 'Linux', file_count: 3, total_size: 3 * 1024 * 1024 }

function mount(configs: string[] | null = ['Development'], buildRunning = false, runs?: CheckinRuns) {
  const shell = installFakeShell().reply('cancel_publish_build', 'null')
  if (configs === null) shell.fail('list_packaged_configs', 'No workspace open')
  else shell.reply('list_packaged_configs', JSON.stringify(configs))
  render(<Host buildRunning={buildRunning} runs={runs} />)
  return shell
}

const openButton = () => screen.getByRole('button', { name: /Publish Build/ }) as HTMLButtonElement

async function openDialog() {
  fireEvent.click(openButton())
  const dialog = await screen.findByRole('dialog', { name: 'Publish Build' })
  await waitFor(() => expect(within(dialog).queryByRole('status', { name: 'Looking for packaged builds' })).toBeNull())
  return dialog
}

const publishButton = (dialog: HTMLElement) => within(dialog).getByRole('button', { name: /^Publish$/ }) as HTMLButtonElement

describe('Publish Build', () => {
  it('publishes the only packaged configuration with live progress and reports the result', async () => {
    const shell = mount(['Development'])
    const dialog = await openDialog()
    // "Shipping" is the first choice; with only a Development package the choice moves to it.
    expect((within(dialog).getByLabelText('Configuration') as HTMLSelectElement).value).toBe('Development')
    expect(dialog.textContent).toContain('Uploads files from Packages/Development/ and registers a build for internal playtesting.')
    expect(document.activeElement).toBe(within(dialog).getByPlaceholderText('e.g. 0.1.0 or 2026-04-25-rc1'))
    expect(publishButton(dialog).disabled).toBe(true)
    fireEvent.change(within(dialog).getByLabelText(/^Version/), { target: { value: '   ' } })
    expect(publishButton(dialog).disabled).toBe(true)
    fireEvent.change(within(dialog).getByLabelText(/^Version/), { target: { value: ' 0.3.0 ' } })
    fireEvent.change(within(dialog).getByLabelText(/^Release notes/), { target: { value: '  \n  ' } })

    const upload = shell.hold('publish_build')
    fireEvent.click(publishButton(dialog))
    const modal = await screen.findByRole('dialog', { name: 'Publishing Build...' })
    expect(screen.queryByRole('dialog', { name: 'Publish Build' })).toBeNull()
    expect(shell.calls.find((c) => c.name === 'publish_build')?.args).toEqual({ config: 'Development', version: '0.3.0', releaseNotes: null, workspaceId: 'w1' })
    expect(modal.textContent).toContain('Scanning')
    expect(openButton().disabled).toBe(true)
    const cancel = within(modal).getByRole('button', { name: 'Cancel' })

    act(() =>
      shell.emit('publish-build-progress', {
        phase: 'uploading',
        current_file: 'Game/Content/Paks/Game.pak',
        current_file_index: 1,
        total_files: 3,
        bytes_processed: 1024 * 1024,
        total_bytes: 3 * 1024 * 1024,
      }),
    )
    expect(modal.textContent).toContain('Uploading 2 / 3')
    expect(modal.textContent).toContain('Game/Content/Paks/Game.pak')
    expect(modal.textContent).toContain('1 MB / 3 MB33%')
    expect(within(modal).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('33')
    // The file and figures that came in moved nothing under the pointer.
    expect(within(modal).getByRole('button', { name: 'Cancel' })).toBe(cancel)
    expect(cancel_unpinned(modal)).toEqual([])

    act(() => upload.resolve(JSON.stringify(RESULT)))
    const toast = await screen.findByRole('status', { name: 'Publish result' })
    expect(toast.textContent).toBe('Published 0.3.0 (Linux/Development) - 3 files, 3 MB')
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(openButton().disabled).toBe(false)

    // The toast stays until it is dismissed or the dialog opens again.
    await openDialog()
    expect(screen.queryByRole('status', { name: 'Publish result' })).toBeNull()
  })

  it.each([
    ['a cancel reads as cancelled', { code: 'CANCELLED', error: 'Build upload was Cancelled' }, 'Publish cancelled'],
    ['any other failure gives its text', { code: 'IO', error: 'Packages/Shipping is empty' }, 'Publish failed: Packages/Shipping is empty'],
  ])('%s', async (_, failure, text) => {
    const shell = mount(['Shipping', 'Development'])
    const dialog = await openDialog()
    fireEvent.change(within(dialog).getByLabelText(/^Version/), { target: { value: '1.0' } })
    fireEvent.change(within(dialog).getByLabelText(/^Release notes/), { target: { value: '  Boss fight\n' } })
    const upload = shell.hold('publish_build')
    fireEvent.click(publishButton(dialog))
    const modal = await screen.findByRole('dialog', { name: 'Publishing Build...' })
    expect(shell.calls.find((c) => c.name === 'publish_build')?.args).toEqual({ config: 'Shipping', version: '1.0', releaseNotes: 'Boss fight', workspaceId: 'w1' })
    const cancel = within(modal).getByRole('button', { name: 'Cancel' })
    fireEvent.click(cancel)
    expect(cancel.textContent).toBe('Cancelling…')
    expect((cancel as HTMLButtonElement).disabled).toBe(true)
    await waitFor(() => expect(shell.calls.filter((c) => c.name === 'cancel_publish_build').map((c) => c.args)).toEqual([{ workspaceId: 'w1' }]))
    act(() => upload.reject(JSON.stringify(failure)))
    expect((await screen.findByRole('alert', { name: 'Publish result' })).textContent).toBe(text)
    expect(screen.queryByRole('dialog')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }))
    expect(screen.queryByRole('alert', { name: 'Publish result' })).toBeNull()
  })

  it('keeps the chosen configuration from one opening to the next', async () => {
    mount(['Shipping', 'DebugGame'])
    let dialog = await openDialog()
    fireEvent.change(within(dialog).getByLabelText('Configuration'), { target: { value: 'DebugGame' } })
    fireEvent.change(within(dialog).getByLabelText(/^Version/), { target: { value: 'typed' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))
    dialog = await openDialog()
    expect((within(dialog).getByLabelText('Configuration') as HTMLSelectElement).value).toBe('DebugGame')
    expect((within(dialog).getByLabelText(/^Version/) as HTMLInputElement).value).toBe('')
  })

  it.each([
    ['no packaged build', []],
    ['a failed look-up', null],
  ])('offers nothing to publish after %s', async (_, configs) => {
    const shell = mount(configs)
    const dialog = await openDialog()
    expect(dialog.textContent).toContain('No packaged build found under Packages/. Run “Package Game” first.')
    fireEvent.change(within(dialog).getByLabelText(/^Version/), { target: { value: '1.0' } })
    expect(publishButton(dialog).disabled).toBe(true)
    fireEvent.submit(within(dialog).getByLabelText(/^Version/))
    expect(shell.names()).not.toContain('publish_build')
  })

  it('tells an empty version on Enter instead of publishing', async () => {
    const shell = mount(['Shipping'])
    const dialog = await openDialog()
    fireEvent.submit(within(dialog).getByLabelText(/^Version/))
    expect((await screen.findByRole('alert', { name: 'Publish result' })).textContent).toBe('Version is required')
    expect(shell.names()).not.toContain('publish_build')
    expect(screen.getByRole('dialog', { name: 'Publish Build' })).toBeTruthy()
  })

  // Pressed while its tab's close is answered: it waits for the close, and is told why it sent nothing.
  it.each<{ name: string; steps: (keyof TabClose)[]; told: string }>([
    { name: 'the tab closed', steps: ['close', 'done'], told: 'Nothing was published: closing its tab called the publish off before it began.' },
    {
      name: 'a deletion of its workspace that failed, the tab left open',
      steps: ['close', 'cancel'],
      told: 'Nothing was published: deleting its workspace was begun before the publish began, and failed. Publish again.',
    },
  ])('a publish pressed while its tab\'s close is agreed to sends nothing, and says why: $name', async ({ steps, told }) => {
    const runs = new CheckinRuns()
    const shell = mount(['Shipping'], false, runs)
    const dialog = await openDialog()
    fireEvent.change(within(dialog).getByLabelText(/^Version/), { target: { value: '1.0' } })
    const close = runs.closing('w1') as TabClose
    close.agree()
    fireEvent.click(publishButton(dialog))
    await screen.findByRole('dialog', { name: 'Publishing Build...' })
    for (const step of steps) act(() => close[step]())
    expect((await screen.findByRole('alert', { name: 'Publish result' })).textContent).toBe(told)
    expect(shell.names()).not.toContain('publish_build')
    expect(runs.stages('w1')).toEqual([])
  })

  it('cannot be opened while a build runs', () => {
    mount(['Shipping'], true)
    expect(openButton().disabled).toBe(true)
    expect(openButton().title).toBe('Publish a packaged build for internal playtesting')
  })
})

describe('publish_progress_view', () => {
  it.each([
    ['before the first event', null, { step: 'Scanning', fraction: 0.05, amount: null }],
    [
      'by files while the size is unknown',
      { phase: 'hashing', current_file_index: 2, total_files: 8, bytes_processed: 0, total_bytes: 0 },
      { step: 'Hashing 3 / 8', fraction: 0.25, amount: null },
    ],
    [
      'the publishing step without a file count',
      { phase: 'publishing', current_file_index: 7, total_files: 8, bytes_processed: 2048, total_bytes: 2048 },
      { step: 'Publishing', fraction: 1, amount: '2 KB / 2 KB' },
    ],
  ])('%s', (_, progress, expected) => {
    expect(publish_progress_view(progress)).toMatchObject(expected)
  })
})
