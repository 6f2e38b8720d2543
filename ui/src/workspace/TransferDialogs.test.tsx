import { fireEvent, render, screen, within } from '@testing-library/react'
import { cloneElement, type ReactElement } from 'react'
import { describe, expect, it } from 'vitest'
import { RestoreProgressDialog } from '../history/RestoreDialogs'
import { cancel_unpinned } from '../test/transfer_layout'
import { DownloadDialog, KeptFilesDialog, UploadDialog } from './TransferDialogs'
import type { DownloadProgress, UploadProgress } from './types'

const MB = 1024 * 1024
const ignore = () => undefined

const upload = (phase: string, over: Partial<UploadProgress> = {}): UploadProgress => ({
  workspace_id: 'wa',
  phase,
  current_file: 'Media/intro.mov',
  current_file_index: 1,
  total_files: 2,
  bytes_uploaded: 0,
  total_bytes: 48 * MB,
  speed_bytes_per_sec: 0,
  eta_seconds: 0,
  active_uploads: 0,
  current_concurrency: 8,
  ...over,
})

const download = (over: Partial<DownloadProgress> = {}): DownloadProgress => ({
  phase: 'downloading',
  current_file: 'Textures/brick.png',
  current_file_index: 1,
  total_files: 3,
  bytes_downloaded: 0,
  total_bytes: 0,
  speed_bytes_per_sec: 0,
  eta_seconds: 0,
  ...over,
})

const LONG = `Content/${'Very/Deep/Folder/'.repeat(12)}Level01_BuiltData.uasset`

// Each dialog through what a transfer shows it, in the order it may come:
// bodies of one, two and three lines, a figure that appears and goes, a
// title with slots and a long path.
const phases: Array<[string, ReactElement[]]> = [
  [
    'upload',
    [
      null,
      upload('chunking', { current_file: LONG }),
      upload('checking'),
      upload('uploading', { bytes_uploaded: 12 * MB, speed_bytes_per_sec: 14 * MB, eta_seconds: 78, active_uploads: 8 }),
      upload('chunking', { current_file_index: 2 }),
      upload('uploading', { bytes_uploaded: 40 * MB, active_uploads: 16, current_concurrency: 16 }),
      upload('uploading', { bytes_uploaded: 48 * MB }),
      upload('committing', { current_file_index: 2 }),
    ].map((p) => <UploadDialog progress={p} onCancel={ignore} />),
  ],
  [
    'download',
    [
      download(),
      download({ bytes_downloaded: 3 * MB }),
      download({ current_file: LONG, bytes_downloaded: 3 * MB, total_bytes: 96 * MB, speed_bytes_per_sec: 9 * MB, eta_seconds: 3725 }),
      download({ current_file_index: 3, bytes_downloaded: 96 * MB, total_bytes: 96 * MB }),
    ].map((p) => <DownloadDialog progress={p} onCancel={ignore} />),
  ],
  [
    'restore',
    [
      { current: 0, total: 0, path: '' },
      { current: 1, total: 120, path: LONG },
      { current: 120, total: 120, path: 'README.txt' },
    ].map((p) => <RestoreProgressDialog progress={p} onCancel={ignore} />),
  ],
]

describe('transfer dialogs', () => {
  // They come up by themselves, while the user may be pressing keys meant for the page.
  it.each(phases)('the %s dialog takes the focus to its box, never to the Cancel that stops the transfer; Escape stops nothing', (_, steps) => {
    let cancelled = 0
    render(
      <>
        <button>Sync</button>
        {cloneElement(steps[0] as ReactElement<{ onCancel: () => void }>, { onCancel: () => (cancelled += 1) })}
      </>,
    )
    const dialog = screen.getByRole('dialog')
    expect(document.activeElement).toBe(dialog)
    fireEvent.keyDown(dialog, { key: 'Escape' })
    expect(cancelled).toBe(0)
  })

  it.each(phases)('the %s dialog keeps one Cancel button, held in place, through every phase', (_, steps) => {
    const [first, ...rest] = steps
    const { rerender } = render(first as ReactElement)
    const dialog = screen.getByRole('dialog')
    const cancel = within(dialog).getByRole('button', { name: /^Cancel/ })
    expect(cancel_unpinned(dialog)).toEqual([])
    for (const step of rest) {
      rerender(step)
      expect(screen.getByRole('dialog')).toBe(dialog)
      expect(within(dialog).getByRole('button', { name: /^Cancel/ })).toBe(cancel)
      expect(cancel_unpinned(dialog)).toEqual([])
    }
  })
})

describe('a question before local work is overwritten', () => {
  // Keys pressed while it asks never reach the screen behind it (the tab bar,
  // whose tabs switch the workspace the answer would act on).
  // Put up when a sync ends, it starts on its own box: no key meant for the page answers it.
  it('keeps the focus inside itself: it starts on its box, Tab and Shift+Tab cycle, and a focus that leaves comes back', () => {
    const { unmount } = render(
      <>
        <button>Beta</button>
        <KeptFilesDialog paths={['a.txt']} workspace="Alpha" onKeep={() => undefined} onReplace={() => undefined} />
      </>,
    )
    const dialog = screen.getByRole('dialog', { name: 'Local changes kept' })
    const keep = within(dialog).getByRole('button', { name: 'Keep mine' })
    const replace = within(dialog).getByRole('button', { name: 'Replace it' })
    expect(document.activeElement).toBe(dialog)
    fireEvent.keyDown(dialog, { key: 'Tab' })
    expect(document.activeElement).toBe(keep)
    fireEvent.keyDown(replace, { key: 'Tab' })
    expect(document.activeElement).toBe(keep)
    fireEvent.keyDown(keep, { key: 'Tab', shiftKey: true })
    expect(document.activeElement).toBe(replace)
    screen.getByRole('button', { name: 'Beta' }).focus()
    expect(dialog.contains(document.activeElement)).toBe(true)
    unmount()
  })

  it.each([
    [['a.txt'], 'This file was changed here', 'Replace it'],
    [['a.txt', 'b.txt'], 'These 2 files were changed here', 'Replace them'],
  ])('names the workspace, and speaks of one kept file as one: %j', (paths, text, replace) => {
    render(<KeptFilesDialog paths={paths} workspace="Alpha" onKeep={() => undefined} onReplace={() => undefined} />)
    const dialog = screen.getByRole('dialog', { name: 'Local changes kept' })
    expect(dialog.textContent).toContain('Workspace: Alpha')
    expect(dialog.textContent).toContain(text)
    expect(within(dialog).getByRole('button', { name: replace })).toBeTruthy()
  })
})
