import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { format_size_fixed } from '../lib/format'
import { installFakeShell } from '../test/fake-shell'
import type { GcResult, StorageMetrics } from './records'
import { gc_settings, growth_bar_heights, StorageView } from './StorageView'

const METRICS: StorageMetrics = {
  total_size_bytes: 1536,
  compressed_size_bytes: 1024,
  dedup_ratio: 0.4237,
  total_files: 12,
  total_revisions: 40,
  total_chunks: 55,
  largest_files: [{ path: 'Content/Maps/Main.umap', size_bytes: 1048576, revision_count: 3 }],
  growth_trend: [
    { date: '2026-11-14', cumulative_size: 0, revision_count: 0 },
    { date: '2026-12-13', cumulative_size: 0, revision_count: 2 },
  ],
}
const PREVIEW: GcResult = { revisions_deleted: 17, orphan_chunks_deleted: 0, files_scanned: 9, phantom_files_deleted: 2 }
const RUN: GcResult = { revisions_deleted: 17, orphan_chunks_deleted: 4, files_scanned: 9 }

function mount() {
  const shell = installFakeShell()
    .reply('admin_get_storage_metrics', JSON.stringify(METRICS))
    .reply('admin_gc_preview', JSON.stringify(PREVIEW))
    .reply('admin_gc_run', JSON.stringify(RUN))
  render(<StorageView projectId={4} />)
  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement
  const calls = (name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)
  return { shell, field, calls }
}

describe('format_size_fixed', () => {
  it.each([
    [0, '0 B'],
    [512, '512.0 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 5, '3072.0 TB'],
  ])('%d bytes read "%s"', (n, text) => {
    expect(format_size_fixed(n)).toBe(text)
  })
})

describe('garbage collection fields', () => {
  it.each([
    { name: 'the defaults', retention: '90', keep: '5', out: { retentionDays: 90, minRevisions: 5 } },
    { name: 'no retention at all, one revision kept', retention: '0', keep: '1', out: { retentionDays: 0, minRevisions: 1 } },
    { name: 'spaces around', retention: ' 30 ', keep: ' 2', out: { retentionDays: 30, minRevisions: 2 } },
    { name: 'blank retention', retention: '', keep: '5', out: /Retention \(days\)/ },
    { name: 'negative retention', retention: '-1', keep: '5', out: /Retention \(days\)/ },
    { name: 'fractional retention', retention: '1.5', keep: '5', out: /Retention \(days\)/ },
    { name: 'blank minimum', retention: '90', keep: '', out: /Min revisions to keep/ },
    { name: 'negative minimum', retention: '90', keep: '-3', out: /Min revisions to keep/ },
    { name: 'keeping no revision', retention: '90', keep: '0', out: /Min revisions to keep/ },
  ])('$name', ({ retention, keep, out }) => {
    const got = gc_settings(retention, keep)
    if (out instanceof RegExp) expect(got).toMatch(out)
    else expect(got).toEqual(out)
  })

  it('draws growth bars against the largest size, none below 2%', () => {
    expect(growth_bar_heights([0, 0])).toEqual([2, 2])
    expect(growth_bar_heights([50, 100, 1])).toEqual([50, 100, 2])
  })
})

describe('StorageView', () => {
  it('shows the figures with one decimal, the growth chart and the largest files', async () => {
    mount()
    const total = await screen.findByRole('group', { name: 'Total Size' })
    expect(total.textContent).toContain('1.5 KB')
    expect(total.textContent).toContain('Compressed: 1.0 KB')
    expect(screen.getByRole('group', { name: 'Files / Revisions' }).textContent).toContain('40 revisions, 55 chunks')
    expect(screen.getByRole('group', { name: 'Dedup Ratio' }).textContent).toContain('42.4%')
    const bars = [...screen.getByTestId('growth-chart').children] as HTMLElement[]
    expect(bars.map((b) => b.style.height)).toEqual(['2%', '2%'])
    expect(bars[1]?.title).toBe('2026-12-13: 0 B (2 revisions)')
    const largest = screen.getByRole('region', { name: 'Largest Files' })
    expect(within(largest).getByText('1.0 MB')).toBeTruthy()
  })

  it('previews with 90 and 5 untouched, and a run replaces the preview and reloads', async () => {
    const { calls } = mount()
    await screen.findByText('Garbage Collection')
    fireEvent.click(screen.getByRole('button', { name: 'Preview' }))
    await screen.findByText('Preview: 17 revisions would be deleted across 9 files, 2 phantom file entries would be removed')
    expect(calls('admin_gc_preview')).toEqual([{ repoId: 4, retentionDays: 90, minRevisions: 5 }])

    fireEvent.click(screen.getByRole('button', { name: 'Run GC' }))
    const ask = await screen.findByRole('dialog', { name: 'Run Garbage Collection' })
    fireEvent.click(within(ask).getByRole('button', { name: 'Run GC' }))
    await screen.findByText('GC complete: 17 revisions deleted, 4 orphan chunks cleaned, 0 phantom file entries removed')
    expect(screen.queryByText(/^Preview:/)).toBeNull()
    await waitFor(() => expect(calls('admin_get_storage_metrics')).toHaveLength(2))

    fireEvent.click(screen.getByRole('button', { name: 'Preview' }))
    await screen.findByText(/^Preview:/)
    expect(screen.queryByText(/^GC complete/)).toBeNull()
  })

  it('asks before a run with the figures of a preview made with the same numbers, and runs nothing when cancelled', async () => {
    const { calls, field } = mount()
    await screen.findByText('Garbage Collection')
    fireEvent.change(field('Retention (days)'), { target: { value: '30' } })
    fireEvent.change(field('Min revisions to keep'), { target: { value: '2' } })
    fireEvent.click(screen.getByRole('button', { name: 'Run GC' }))
    const ask = await screen.findByRole('dialog', { name: 'Run Garbage Collection' })
    expect(calls('admin_gc_preview')).toEqual([{ repoId: 4, retentionDays: 30, minRevisions: 2 }])
    expect(ask.textContent).toContain('Permanently delete 17 revisions across 9 files and remove 2 phantom file entries?')
    expect(ask.textContent).toContain('older than 30 days')
    expect(ask.textContent).toContain('keeping at least 2 per file')
    expect(calls('admin_gc_run')).toEqual([])

    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(calls('admin_gc_run')).toEqual([])

    fireEvent.click(screen.getByRole('button', { name: 'Run GC' }))
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Run Garbage Collection' })).getByRole('button', { name: 'Run GC' }))
    await waitFor(() => expect(calls('admin_gc_run')).toEqual([{ repoId: 4, retentionDays: 30, minRevisions: 2 }]))
  })

  it.each([
    { name: 'a blank retention', label: 'Retention (days)', value: '' },
    { name: 'a negative minimum', label: 'Min revisions to keep', value: '-1' },
  ])('refuses $name for both preview and run, sending nothing', async ({ label, value }) => {
    const { calls, field } = mount()
    await screen.findByText('Garbage Collection')
    fireEvent.change(field(label), { target: { value } })
    for (const button of ['Preview', 'Run GC']) {
      fireEvent.click(screen.getByRole('button', { name: button }))
      expect((await screen.findByRole('alert')).textContent).toContain(label)
    }
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(calls('admin_gc_preview')).toEqual([])
    expect(calls('admin_gc_run')).toEqual([])
  })

  it('keeps the figures and the shown preview when a later call fails', async () => {
    const { shell } = mount()
    await screen.findByText('Garbage Collection')
    fireEvent.click(screen.getByRole('button', { name: 'Preview' }))
    await screen.findByText(/^Preview:/)
    shell.fail('admin_get_storage_metrics', { code: 'SERVER_ERROR', error: 'storage offline' })
    shell.fail('admin_gc_preview', { code: 'SERVER_ERROR', error: 'gc busy' })
    fireEvent.click(screen.getByRole('button', { name: 'Preview' }))
    expect((await screen.findByRole('alert')).textContent).toBe('gc busy')
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))
    expect((await screen.findByRole('alert')).textContent).toBe('storage offline')
    expect(screen.getByText(/^Preview:/)).toBeTruthy()
    expect(screen.getByRole('group', { name: 'Total Size' })).toBeTruthy()
  })
})
