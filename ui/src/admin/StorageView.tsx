// The selected project's storage: size, compression, deduplication, growth
// over the last 30 days and the largest files, and the server's garbage
// collection of old revisions. Collection deletes history for good, so "Run
// GC" first previews with the same figures and asks with the preview's counts,
// and a field left blank or negative is refused rather than sent as 0.
import { Database, Files, Trash2, Zap } from 'lucide-react'
import { useCallback, useState } from 'react'
import { Button, COMPACT_INPUT_CLASS, Spinner, SuccessBox, WarningBox } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { counted, format_size_fixed, whole_number } from '../lib/format'
import { invoke_command } from '../shell/shell_api'
import { ConfirmDialog } from './AdminModal'
import type { GcResult } from './records'
import { CELL, FigureCard, HEAD_CELL, FiguresFrame, Section, TABLE_CLASS } from './tab_parts'
import { useLoad } from '../lib/use_load'
import { usePending, useTarget, useTargetState } from '../lib/use_target'

export interface GcSettings {
  retentionDays: number
  minRevisions: number
}

/**
 * The two fields as the numbers a collection is run with, or the text that
 * refuses them. Keeping at least one revision keeps every file's current one.
 */
export function gc_settings(retention: string, minRevisions: string): GcSettings | string {
  const days = whole_number(retention)
  if (days === null) return 'Retention (days) must be a whole number of days, 0 or more'
  const keep = whole_number(minRevisions)
  if (keep === null || keep < 1) return 'Min revisions to keep must be a whole number, 1 or more'
  return { retentionDays: days, minRevisions: keep }
}

/** Bar heights in percent of the chart: the largest size is 100, none below 2. */
export function growth_bar_heights(sizes: readonly number[]): number[] {
  const scale = Math.max(1, ...sizes)
  return sizes.map((size) => Math.max(2, (size / scale) * 100))
}

const preview_text = (p: GcResult) =>
  `Preview: ${counted(p.revisions_deleted, 'revision', 'revisions')} would be deleted across ${counted(p.files_scanned, 'file', 'files')}, ${counted(p.phantom_files_deleted ?? 0, 'phantom file entry', 'phantom file entries')} would be removed`

const result_text = (r: GcResult) =>
  `GC complete: ${counted(r.revisions_deleted, 'revision', 'revisions')} deleted, ${counted(r.orphan_chunks_deleted, 'orphan chunk', 'orphan chunks')} cleaned, ${counted(r.phantom_files_deleted ?? 0, 'phantom file entry', 'phantom file entries')} removed`

function question_text(settings: GcSettings, p: GcResult): string {
  return (
    `Permanently delete ${String(p.revisions_deleted)} revisions across ${String(p.files_scanned)} files ` +
    `and remove ${String(p.phantom_files_deleted ?? 0)} phantom file entries? ` +
    `Revisions older than ${String(settings.retentionDays)} days are deleted, keeping at least ${String(settings.minRevisions)} per file. ` +
    'This action cannot be undone.'
  )
}

export function StorageView({ projectId }: { projectId: number }) {
  // The figures, the preview, the result and the question belong to the
  // project; the two numbers are the administrator's and stay.
  const target = useTarget(projectId)
  const fetch = useCallback(() => invoke_command('admin_get_storage_metrics', { repoId: projectId }), [projectId])
  const { data: metrics, loading, error, setError, reload } = useLoad(fetch, { target })
  const [retention, setRetention] = useState('90')
  const [minRevisions, setMinRevisions] = useState('5')
  const [preview, setPreview] = useTargetState<GcResult | null>(target, null)
  const [result, setResult] = useTargetState<GcResult | null>(target, null)
  const [running, setRunning] = useTargetState(target, false)
  const [asking, setAsking] = useTargetState<GcSettings | null>(target, null)

  /** The fields as numbers, or null after putting the refusal on the error line. */
  const settings = (): GcSettings | null => {
    const s = gc_settings(retention, minRevisions)
    if (typeof s === 'string') {
      setError(s)
      return null
    }
    setError('')
    return s
  }

  const runPreview = async (s: GcSettings): Promise<GcResult | null> => {
    try {
      const reply = await target.guard(invoke_command('admin_gc_preview', { repoId: projectId, ...s }))
      setPreview(reply)
      setResult(null)
      return reply
    } catch (failure) {
      setError(command_error_text(failure))
      return null
    }
  }

  // One collection call at a time: Preview and Run GC wait while either runs.
  const { pending: busy, run: once } = usePending(target)

  const previewClicked = () => {
    const s = settings()
    if (s) void once(() => runPreview(s))
  }

  // Ask with the figures of a preview made with exactly the numbers the run will use.
  const runClicked = () =>
    once(async () => {
      const s = settings()
      if (!s) return
      setRunning(true)
      const p = await runPreview(s)
      setRunning(false)
      if (p) setAsking(s)
    })

  const run = (s: GcSettings) =>
    once(async () => {
      setAsking(null)
      setRunning(true)
      try {
        const reply = await target.guard(invoke_command('admin_gc_run', { repoId: projectId, ...s }))
        setResult(reply)
        setPreview(null)
        void reload()
      } catch (failure) {
        setError(command_error_text(failure))
      } finally {
        setRunning(false)
      }
    })

  const trend = metrics?.growth_trend ?? []
  const heights = growth_bar_heights(trend.map((g) => g.cumulative_size))
  return (
    <FiguresFrame loading={loading} error={error} onRefresh={() => void reload()}>
      {metrics && (
        <>
          <div className="flex flex-wrap gap-3">
            <FigureCard icon={<Database className="h-4 w-4" />} label="Total Size">
              <span className="text-2xl font-semibold text-ink">{format_size_fixed(metrics.total_size_bytes)}</span>
              <span className="text-xs text-ink-3">Compressed: {format_size_fixed(metrics.compressed_size_bytes)}</span>
            </FigureCard>
            <FigureCard icon={<Files className="h-4 w-4" />} label="Files / Revisions">
              <span className="text-2xl font-semibold text-ink">{metrics.total_files}</span>
              <span className="text-xs text-ink-3">
                {counted(metrics.total_revisions, 'revision', 'revisions')}, {counted(metrics.total_chunks, 'chunk', 'chunks')}
              </span>
            </FigureCard>
            <FigureCard icon={<Zap className="h-4 w-4" />} label="Dedup Ratio">
              <span className="text-2xl font-semibold text-ink">{(metrics.dedup_ratio * 100).toFixed(1)}%</span>
              <span className="text-xs text-ink-3">Space saved via deduplication</span>
            </FigureCard>
          </div>
          {trend.length > 0 && (
            <Section title="Growth (Last 30 Days)">
              <div className="flex h-32 items-end gap-1" data-testid="growth-chart">
                {trend.map((g, k) => (
                  <div
                    key={`${g.date}-${String(k)}`}
                    title={`${g.date}: ${format_size_fixed(g.cumulative_size)} (${String(g.revision_count)} revisions)`}
                    className="min-w-1 flex-1 rounded-t bg-accent/70 hover:bg-accent"
                    style={{ height: `${String(heights[k])}%` }}
                  />
                ))}
              </div>
              <div className="flex justify-between text-xs text-ink-3">
                <span>{trend[0]?.date}</span>
                <span>{trend[trend.length - 1]?.date}</span>
              </div>
            </Section>
          )}
          <Section title="Largest Files">
            <table className={`${TABLE_CLASS} table-fixed`}>
              <thead>
                <tr>
                  <th className={HEAD_CELL}>Path</th>
                  <th className={`${HEAD_CELL} w-28`}>Size</th>
                  <th className={`${HEAD_CELL} w-24`}>Revisions</th>
                </tr>
              </thead>
              <tbody>
                {metrics.largest_files.map((f) => (
                  <tr key={f.path}>
                    <td className={`${CELL} truncate font-mono text-xs`} title={f.path}>
                      {f.path}
                    </td>
                    <td className={CELL}>{format_size_fixed(f.size_bytes)}</td>
                    <td className={CELL}>{f.revision_count}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Section>
          <Section title="Garbage Collection">
            <div className="flex flex-wrap items-end gap-3">
              <label className="flex flex-col gap-1 text-xs text-ink-2">
                Retention (days)
                <input type="number" min={0} className={`${COMPACT_INPUT_CLASS} w-32`} value={retention} onChange={(e) => setRetention(e.target.value)} />
              </label>
              <label className="flex flex-col gap-1 text-xs text-ink-2">
                Min revisions to keep
                <input type="number" min={1} className={`${COMPACT_INPUT_CLASS} w-32`} value={minRevisions} onChange={(e) => setMinRevisions(e.target.value)} />
              </label>
              <Button tone="secondary" disabled={busy} onClick={previewClicked}>
                Preview
              </Button>
              <Button tone="danger" disabled={busy} onClick={() => void runClicked()}>
                {running ? <Spinner /> : <Trash2 className="h-4 w-4" />} Run GC
              </Button>
            </div>
            {preview && <WarningBox>{preview_text(preview)}</WarningBox>}
            {result && <SuccessBox>{result_text(result)}</SuccessBox>}
          </Section>
        </>
      )}
      <ConfirmDialog
        isOpen={asking !== null && preview !== null}
        title="Run Garbage Collection"
        message={asking && preview ? question_text(asking, preview) : ''}
        confirmText="Run GC"
        destructive
        onConfirm={() => (asking ? run(asking) : undefined)}
        onCancel={() => setAsking(null)}
      />
    </FiguresFrame>
  )
}
