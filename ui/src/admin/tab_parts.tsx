// Pieces the administration tabs share: the refresh button, the on/off
// switch, the red error line and the table cells.
import { RefreshCw } from 'lucide-react'
import { useEffect, useRef, type ReactNode } from 'react'
import { ErrorBox, ErrorText, Spinner } from '../components/controls'
import type { TickState } from './project_tree'

/** The circular-arrow button that reloads a tab; it spins while the tab loads. */
export function RefreshButton({ loading, onClick, disableWhileLoading = false }: { loading: boolean; onClick: () => void; disableWhileLoading?: boolean }) {
  return (
    <button
      type="button"
      title="Refresh"
      aria-label="Refresh"
      disabled={disableWhileLoading && loading}
      onClick={onClick}
      className="rounded-md border border-line bg-subtle p-2 text-ink-2 hover:border-line-strong hover:text-ink disabled:cursor-not-allowed disabled:opacity-50"
    >
      <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
    </button>
  )
}

export function Switch({ on, label, title, disabled = false, onToggle }: { on: boolean; label: string; title?: string; disabled?: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      title={title}
      disabled={disabled}
      onClick={onToggle}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${on ? 'bg-accent' : 'bg-line-strong'}`}
    >
      <span className={`inline-block h-4 w-4 rounded-full bg-white shadow transition-transform ${on ? 'translate-x-4' : 'translate-x-0.5'}`} />
    </button>
  )
}

/** The red line above a tab's content; nothing when there is no error. */
export function ErrorLine({ text }: { text: string }) {
  if (text === '') return null
  return (
    <p role="alert" className="text-sm text-danger [overflow-wrap:anywhere]">
      <ErrorText text={text} />
    </p>
  )
}

export function LoadingRow() {
  return (
    <div role="status" aria-label="Loading" className="flex justify-center p-6 text-accent">
      <Spinner className="h-6 w-6" />
    </div>
  )
}

/**
 * A figures view's frame: the refresh button (off while it loads), the error
 * box and the loading row, then what the view shows.
 */
export function FiguresFrame({ loading, error, onRefresh, children }: { loading: boolean; error: string; onRefresh: () => void; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-4">
      <div className="flex justify-end">
        <RefreshButton loading={loading} disableWhileLoading onClick={onRefresh} />
      </div>
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      {loading && <LoadingRow />}
      {children}
    </div>
  )
}

export const TABLE_CLASS = 'w-full border-collapse text-left text-sm'
export const HEAD_CELL = 'border-b border-line px-3 py-2 text-xs font-medium uppercase tracking-wide text-ink-3'
export const CELL = 'border-b border-line-subtle px-3 py-2 text-ink'

/** A table's head row of plain column titles. */
export function TableHead({ titles }: { titles: readonly string[] }) {
  return (
    <thead>
      <tr>
        {titles.map((h) => (
          <th key={h} className={HEAD_CELL}>
            {h}
          </th>
        ))}
      </tr>
    </thead>
  )
}

/**
 * A check box for a folder of a tree: ticked when everything below is,
 * half-ticked when some of it is. A click does not reach the row, so ticking
 * never opens or closes the folder.
 */
export function TickBox({ state, label, onChange, className }: { state: TickState; label: string; onChange: () => void; className: string }) {
  const box = useRef<HTMLInputElement>(null)
  useEffect(() => {
    if (box.current) box.current.indeterminate = state === 'some'
  }, [state])
  return (
    <input
      ref={box}
      type="checkbox"
      aria-label={label}
      checked={state === 'all'}
      onChange={onChange}
      onClick={(e) => e.stopPropagation()}
      className={`h-4 w-4 ${className}`}
    />
  )
}

/** A bordered box with a title, as the storage and export sections use. */
export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-3 rounded-lg border border-line-subtle bg-surface p-4">
      <h3 className="text-sm font-semibold text-ink">{title}</h3>
      {children}
    </section>
  )
}

/** A figure of a dashboard: an icon and a label above the value. */
export function FigureCard({ icon, label, children }: { icon: ReactNode; label: string; children: ReactNode }) {
  return (
    <div role="group" aria-label={label} className="flex min-w-0 flex-1 flex-col gap-1 rounded-lg border border-line-subtle bg-surface p-4">
      <div className="flex items-center gap-2 text-xs font-medium uppercase tracking-wide text-ink-3">
        {icon}
        {label}
      </div>
      {children}
    </div>
  )
}
