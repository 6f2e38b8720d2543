// The modal dialogs of transfers: upload progress of a check-in, download
// progress of a sync or clone, and the confirmation before a forced sync.
import { AlertTriangle } from 'lucide-react'
import type { ReactNode } from 'react'
import { Button, Modal, Spinner } from '../components/controls'
import { count_text, files_count, format_bytes } from '../lib/format'
import { force_sync_texts, format_bit_rate, format_eta, short_list } from './pending'
import type { DownloadProgress, UploadProgress } from './types'

export function Bar({ fraction, shimmer = false }: { fraction: number; shimmer?: boolean }) {
  const percent = Math.max(0, Math.min(1, fraction)) * 100
  return (
    <div role="progressbar" aria-valuenow={Math.round(percent)} className="h-2 w-full overflow-hidden rounded-full bg-subtle">
      <div className={`h-full rounded-full bg-accent transition-[width] ${shimmer ? 'animate-pulse' : ''}`} style={{ width: `${String(percent)}%` }} />
    </div>
  )
}

/** The file a transfer is at, its bar, and a line of its figures (the children, spread across). */
export function FileProgress({ file, fraction, shimmer = false, children }: { file: string; fraction: number; shimmer?: boolean; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2 text-sm text-ink-2">
      <p className="truncate">{file}</p>
      <Bar fraction={fraction} shimmer={shimmer} />
      <p className="flex justify-between gap-3 whitespace-nowrap text-xs text-ink-3">{children}</p>
    </div>
  )
}

/**
 * A transfer's modal: its title, what it shows, and the button that cancels it.
 * The button stays where it is, as the same element, for the whole transfer:
 * progress arrives several times a second and the body changes with each
 * phase, and the user aims at Cancel meanwhile. So the title keeps to one
 * line, the body has one height for every phase (`bodyHeight`, that of the
 * dialog's tallest phase) and the button one width for either of its texts;
 * the modal, centred, never changes size.
 */
export function TransferDialog(props: {
  label: string
  title: string
  cancelText?: string
  cancelDisabled?: boolean
  bodyHeight?: 'h-15' | 'h-21'
  onCancel: () => void
  children: ReactNode
}) {
  return (
    // Up while the user may be typing elsewhere, even when drawn at a press: its
    // Cancel, which stops the transfer, is never where the keys are.
    <Modal label={props.label} itself onEscape={null}>
      <h2 className="mb-4 truncate text-lg font-semibold">{props.title}</h2>
      <div className={`${props.bodyHeight ?? 'h-15'} overflow-hidden`}>{props.children}</div>
      <div className="mt-5 flex justify-end">
        <Button tone="secondary" className="min-w-36" disabled={props.cancelDisabled} onClick={props.onCancel}>
          {props.cancelText ?? 'Cancel'}
        </Button>
      </div>
    </Modal>
  )
}

export function upload_title(p: UploadProgress | null): string {
  if (p === null) return 'Uploading Files...'
  if (p.phase === 'committing') return 'Committing Files...'
  if (p.phase === 'chunking') return 'Analyzing Files...'
  if (p.phase === 'checking') return 'Checking Existing Chunks...'
  if (p.phase === 'uploading' && p.active_uploads > 0)
    return `Uploading Files... ${String(p.active_uploads)}/${String(p.current_concurrency)} slots`
  return 'Uploading Files...'
}

export const percent_text = (done: number, total: number) => (total > 0 ? `${String(Math.round((done / total) * 100))}%` : '0%')

export function UploadDialog({ progress, onCancel }: { progress: UploadProgress | null; onCancel: () => void }) {
  const p = progress
  let body
  if (p === null)
    body = (
      <p className="flex items-center gap-2 text-sm text-ink-2">
        <Spinner /> Preparing...
      </p>
    )
  else if (p.phase === 'chunking' || p.phase === 'checking')
    body = (
      <div className="flex flex-col gap-1 text-sm text-ink-2">
        <p className="flex items-center gap-2">
          <Spinner /> <span className="truncate">{p.phase === 'chunking' ? `Analyzing: ${p.current_file}` : 'Checking existing data...'}</span>
        </p>
        {p.phase === 'chunking' && p.total_files > 0 && (
          <p className="text-xs text-ink-3">
            File {count_text(p.current_file_index)}/{count_text(p.total_files)}
          </p>
        )}
      </div>
    )
  else if (p.phase === 'committing')
    body = (
      <div className="flex flex-col gap-2 text-sm text-ink-2">
        <p>
          {count_text(p.current_file_index)}/{count_text(p.total_files)} file(s) committed
        </p>
        <Bar fraction={p.total_files > 0 ? p.current_file_index / p.total_files : 0} />
        <p className="flex justify-between text-xs text-ink-3">
          <span className="truncate">{p.current_file}</span>
          <span>{percent_text(p.current_file_index, p.total_files)}</span>
        </p>
      </div>
    )
  else
    body = (
      <FileProgress
        file={`File ${count_text(p.current_file_index)}/${count_text(p.total_files)}: ${p.current_file}`}
        fraction={p.total_bytes > 0 ? p.bytes_uploaded / p.total_bytes : 0}
        shimmer={p.active_uploads > 1}
      >
        <span>
          {format_bytes(p.bytes_uploaded)} / {format_bytes(p.total_bytes)}
        </span>
        <span>{format_bit_rate(p.speed_bytes_per_sec)}</span>
        <span>{percent_text(p.bytes_uploaded, p.total_bytes)}</span>
        {p.eta_seconds > 0 && <span>ETA: {format_eta(p.eta_seconds)}</span>}
      </FileProgress>
    )
  return (
    <TransferDialog label="Upload" title={upload_title(p)} cancelText={p === null ? 'Cancel' : 'Cancel Upload'} onCancel={onCancel}>
      {body}
    </TransferDialog>
  )
}

export function DownloadDialog({ progress, onCancel }: { progress: DownloadProgress; onCancel: () => void }) {
  const p = progress
  const fraction = p.total_bytes > 0 ? p.bytes_downloaded / p.total_bytes : p.total_files > 0 ? p.current_file_index / p.total_files : 0
  const amount =
    p.total_bytes > 0
      ? `${format_bytes(p.bytes_downloaded)} / ${format_bytes(p.total_bytes)}`
      : p.bytes_downloaded > 0
        ? format_bytes(p.bytes_downloaded)
        : `${count_text(p.current_file_index)}/${count_text(p.total_files)} files`
  const percent =
    p.total_bytes > 0 ? percent_text(p.bytes_downloaded, p.total_bytes) : percent_text(p.current_file_index, p.total_files)
  return (
    <TransferDialog label="Downloading Files..." title="Downloading Files..." onCancel={onCancel}>
      <FileProgress file={`File ${count_text(p.current_file_index)}/${count_text(p.total_files)}: ${p.current_file}`} fraction={fraction}>
        <span>{amount}</span>
        {p.speed_bytes_per_sec > 0 && <span>{format_bit_rate(p.speed_bytes_per_sec)}</span>}
        <span>{percent}</span>
        {p.eta_seconds > 0 && <span>ETA: {format_eta(p.eta_seconds)}</span>}
      </FileProgress>
    </TransferDialog>
  )
}

/**
 * Asked before a transfer writes over local work: a red title, the workspace
 * whose files it is (the answer acts on that one, whichever tab is shown by
 * then), what will be lost, and the two answers. While `checking`, the files
 * at risk are still being looked for: only Cancel answers.
 */
export function OverwriteQuestion(props: {
  label: string
  title: string
  workspace: string
  confirmText: string
  cancelText?: string
  wide?: boolean
  checking?: boolean
  onCancel: () => void
  onConfirm: () => void
  children: ReactNode
}) {
  return (
    <Modal label={props.label} onEscape={props.onCancel} wide={props.wide}>
      <h2 className="flex items-center gap-2 text-lg font-semibold text-danger">
        <AlertTriangle className="h-5 w-5" /> {props.title}
      </h2>
      <p className="mb-3 truncate text-xs text-ink-3" title={props.workspace}>
        Workspace: <span className="font-semibold text-ink-2">{props.workspace}</span>
      </p>
      {props.children}
      <div className="mt-5 flex justify-end gap-2">
        <Button tone="secondary" onClick={props.onCancel}>
          {props.cancelText ?? 'Cancel'}
        </Button>
        <Button tone="danger" disabled={props.checking} onClick={props.onConfirm}>
          {props.checking === undefined ? props.confirmText : <Checking checking={props.checking} text={props.confirmText} />}
        </Button>
      </div>
    </Modal>
  )
}

/**
 * A button's text with a spinner before it while `checking`. The text with
 * and without the spinner lie in one cell, the other one hidden, so the
 * button keeps its width when the spinner goes and the buttons beside it
 * stay where the pointer aims.
 */
function Checking({ checking, text }: { checking: boolean; text: string }) {
  const cell = 'col-start-1 row-start-1 flex items-center justify-center gap-2'
  return (
    <span className="grid">
      <span aria-hidden={!checking} className={`${cell} ${checking ? '' : 'invisible'}`}>
        <Spinner />
        {text}
      </span>
      <span aria-hidden={checking} className={`${cell} ${checking ? 'invisible' : ''}`}>
        {text}
      </span>
    </span>
  )
}

/**
 * Shown as soon as Force Sync is pressed: `checking` while the workspace
 * looks for the files it would cost, then those files (`atRisk`), or the
 * plain word that there are none. They have one box from the start, so
 * that the buttons stay where they are when the look ends.
 */
export function ForceSyncDialog({
  count,
  workspace,
  checking,
  atRisk,
  onCancel,
  onConfirm,
}: {
  count: number
  workspace: string
  checking: boolean
  atRisk: readonly string[]
  onCancel: () => void
  onConfirm: () => void
}) {
  const texts = force_sync_texts(count)
  return (
    <OverwriteQuestion
      label="Force Sync"
      title={texts.title}
      workspace={workspace}
      confirmText={texts.confirm}
      checking={checking}
      onCancel={onCancel}
      onConfirm={onConfirm}
    >
      <p className="text-sm text-ink-2">{texts.text}</p>
      <div className="mt-3 flex h-36 flex-col gap-1">
        <p role="status" className="text-xs text-ink-3">
          {checking
            ? 'Looking for local changes…'
            : atRisk.length === 0
              ? 'No local changes found: no work of yours is lost.'
              : `${files_count(atRisk.length)} with local changes will be overwritten:`}
        </p>
        {!checking && atRisk.length > 0 && (
          <ul aria-label="Files to overwrite" className="min-h-0 flex-1 overflow-y-auto rounded border border-line-subtle bg-page p-2 font-mono text-xs text-ink">
            {atRisk.map((p) => (
              <li key={p} className="truncate" title={p}>
                {p}
              </li>
            ))}
          </ul>
        )}
      </div>
    </OverwriteQuestion>
  )
}

/**
 * After a sync that kept files changed here (the server has a newer
 * version): which ones, the first few, and the offer to replace them.
 */
export function KeptFilesDialog({
  paths,
  workspace,
  onKeep,
  onReplace,
}: {
  paths: readonly string[]
  workspace: string
  onKeep: () => void
  onReplace: () => void
}) {
  const { names, more } = short_list(paths)
  const n = paths.length
  return (
    <OverwriteQuestion
      label="Local changes kept"
      title="Local changes kept"
      workspace={workspace}
      confirmText={n === 1 ? 'Replace it' : 'Replace them'}
      cancelText="Keep mine"
      wide
      onCancel={onKeep}
      onConfirm={onReplace}
    >
      <p className="text-sm text-ink-2">
        {n === 1 ? 'This file was' : `These ${count_text(n)} files were`} changed here, and the server has a newer version.
        The sync kept {n === 1 ? 'it' : 'them'} as {n === 1 ? 'it is' : 'they are'}; replacing loses the local changes.
      </p>
      <ul aria-label="Kept files" className="mt-2 rounded border border-line-subtle bg-page p-2 font-mono text-xs text-ink">
        {names.map((p) => (
          <li key={p} className="truncate">
            {p}
          </li>
        ))}
        {more > 0 && <li className="text-ink-3">and {more} more</li>}
      </ul>
    </OverwriteQuestion>
  )
}
