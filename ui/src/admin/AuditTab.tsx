// The server's audit log, a page of 30 at a time with two filters, and the
// selected project's activity report for a period, exported as a JSON file.
import { ChevronLeft, ChevronRight, Download } from 'lucide-react'
import { useCallback, useState } from 'react'
import { Button, COMPACT_INPUT_CLASS, Spinner } from '../components/controls'
import { download_json } from '../lib/download'
import { command_error_text } from '../lib/errors'
import { counted, date_time_or_raw } from '../lib/format'
import { invoke_command } from '../shell/shell_api'
import type { AuditLogEntry } from './records'
import { CELL, ErrorLine, HEAD_CELL, LoadingRow, RefreshButton, Section, TABLE_CLASS } from './tab_parts'
import { useLoad } from '../lib/use_load'
import { useTarget, useTargetState } from '../lib/use_target'

export const AUDIT_PAGE_SIZE = 30

export const AUDIT_ACTIONS: ReadonlyArray<[label: string, value: string]> = [
  ['All Actions', ''],
  ['Create', 'create'],
  ['Update', 'update'],
  ['Delete', 'delete'],
  ['Reset', 'reset'],
  ['Reset Password', 'reset_password'],
  ['Force Release', 'force_release'],
  ['Add Member', 'add_member'],
  ['Remove Member', 'remove_member'],
]

export const AUDIT_ENTITY_TYPES: ReadonlyArray<[label: string, value: string]> = [
  ['All Types', ''],
  ['User', 'user'],
  ['Group', 'group'],
  ['Permission', 'permission'],
  ['Repository', 'repository'],
  ['Lock', 'lock'],
]

const DAY_MS = 24 * 60 * 60 * 1000

/** The UTC calendar date of a time, as YYYY-MM-DD. */
const utc_date = (ms: number) => new Date(ms).toISOString().slice(0, 10)

function entity_text(entry: AuditLogEntry): string {
  const id = entry.entity_id
  const has_id = id !== null && id !== undefined && id !== '' && Number(id) !== 0
  return has_id ? `${entry.entity_type} #${String(id)}` : entry.entity_type
}

function details_text(details: unknown): string {
  if (details === null || details === undefined) return ''
  return JSON.stringify(details)
}

function Filter({ label, value, options, onChange }: { label: string; value: string; options: ReadonlyArray<[string, string]>; onChange: (v: string) => void }) {
  return (
    <select aria-label={label} className={COMPACT_INPUT_CLASS} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map(([text, v]) => (
        <option key={v} value={v}>
          {text}
        </option>
      ))}
    </select>
  )
}

export function AuditTab({ projectId }: { projectId: number }) {
  const [page, setPage] = useState(1)
  const [action, setAction] = useState('')
  const [entityType, setEntityType] = useState('')
  const fetch = useCallback(
    () =>
      invoke_command('admin_list_audit_log', {
        page,
        perPage: AUDIT_PAGE_SIZE,
        action: action === '' ? null : action,
        entityType: entityType === '' ? null : entityType,
      }),
    [page, action, entityType],
  )
  const { data, loading, error, setError, reload } = useLoad(fetch, { clearError: false })
  const [from, setFrom] = useState(() => utc_date(Date.now() - 30 * DAY_MS))
  const [to, setTo] = useState(() => utc_date(Date.now()))
  // The export is the selected project's: one asked for before a change of project is dropped.
  const target = useTarget(projectId)
  const [exporting, setExporting] = useTargetState(target, false)

  const total = data?.total ?? 0
  const pages = data ? Math.ceil(total / AUDIT_PAGE_SIZE) : 0
  const items = data?.items ?? []

  const exportReport = async () => {
    setExporting(true)
    setError('')
    try {
      const report = await target.guard(invoke_command('admin_get_activity_report', { repoId: projectId, from, to }))
      download_json(`activity-report-${from}-to-${to}.json`, report)
    } catch (failure) {
      setError(command_error_text(failure))
    } finally {
      setExporting(false)
    }
  }

  return (
    <div className="flex flex-col gap-4">
      <ErrorLine text={error} />
      <div className="flex flex-wrap items-center gap-3">
        <Filter
          label="Action"
          value={action}
          options={AUDIT_ACTIONS}
          onChange={(v) => {
            setAction(v)
            setPage(1)
          }}
        />
        <Filter
          label="Entity type"
          value={entityType}
          options={AUDIT_ENTITY_TYPES}
          onChange={(v) => {
            setEntityType(v)
            setPage(1)
          }}
        />
        <RefreshButton loading={loading} onClick={() => void reload()} />
        <span className="ml-auto text-sm text-ink-3">{counted(total, 'entry', 'entries')}</span>
      </div>
      {loading ? (
        <LoadingRow />
      ) : (
        <table className={`${TABLE_CLASS} table-fixed`}>
          <thead>
            <tr>
              <th className={`${HEAD_CELL} w-52`}>Time</th>
              <th className={`${HEAD_CELL} w-28`}>User</th>
              <th className={`${HEAD_CELL} w-40`}>Action</th>
              <th className={`${HEAD_CELL} w-36`}>Entity</th>
              <th className={HEAD_CELL}>Details</th>
            </tr>
          </thead>
          <tbody>
            {items.length === 0 ? (
              <tr>
                <td colSpan={5} className={`${CELL} py-6 text-center text-ink-3`}>
                  No audit entries
                </td>
              </tr>
            ) : (
              items.map((entry) => (
                <tr key={String(entry.id)}>
                  <td className={`${CELL} whitespace-nowrap text-ink-2`}>{date_time_or_raw(entry.created_at)}</td>
                  <td className={CELL}>{entry.username ?? 'System'}</td>
                  <td className={CELL}>
                    <span className="rounded bg-subtle px-1.5 py-0.5 text-xs text-ink-2">{entry.action}</span>
                  </td>
                  <td className={CELL}>{entity_text(entry)}</td>
                  <td className={`${CELL} truncate font-mono text-xs text-ink-2`}>{details_text(entry.details)}</td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      )}
      <Section title="Export Activity Report">
        <div className="flex flex-wrap items-end gap-3">
          <label className="flex flex-col gap-1 text-xs text-ink-2">
            From
            <input type="date" className={COMPACT_INPUT_CLASS} value={from} onChange={(e) => setFrom(e.target.value)} />
          </label>
          <label className="flex flex-col gap-1 text-xs text-ink-2">
            To
            <input type="date" className={COMPACT_INPUT_CLASS} value={to} onChange={(e) => setTo(e.target.value)} />
          </label>
          <Button disabled={exporting} onClick={() => void exportReport()}>
            {exporting ? <Spinner /> : <Download className="h-4 w-4" />} Export JSON
          </Button>
        </div>
      </Section>
      {pages > 1 && (
        <nav aria-label="Pages" className="flex items-center justify-center gap-3 text-sm text-ink-2">
          <button
            type="button"
            aria-label="Previous page"
            disabled={page <= 1}
            onClick={() => setPage((p) => Math.max(1, p - 1))}
            className="rounded-md border border-line p-1.5 hover:border-line-strong disabled:cursor-not-allowed disabled:opacity-40"
          >
            <ChevronLeft className="h-4 w-4" />
          </button>
          <span>
            Page {page} of {pages}
          </span>
          <button
            type="button"
            aria-label="Next page"
            disabled={page >= pages}
            onClick={() => setPage((p) => Math.min(pages, p + 1))}
            className="rounded-md border border-line p-1.5 hover:border-line-strong disabled:cursor-not-allowed disabled:opacity-40"
          >
            <ChevronRight className="h-4 w-4" />
          </button>
        </nav>
      )}
    </div>
  )
}
