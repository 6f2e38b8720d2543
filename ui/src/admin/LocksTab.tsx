// Every file lock of the server, with a forced release for a lock whose
// holder is away.
import { RefreshCw, Unlock } from 'lucide-react'
import { useCallback, useState } from 'react'
import { Button } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { date_time_or_raw } from '../lib/format'
import { invoke_command } from '../shell/shell_api'
import { ConfirmDialog } from './AdminModal'
import type { AdminLockInfo } from './records'
import { CELL, ErrorLine, LoadingRow, TABLE_CLASS, TableHead } from './tab_parts'
import { useLoad } from '../lib/use_load'
import { useTarget } from '../lib/use_target'

export function LocksTab() {
  const fetch = useCallback(() => invoke_command('admin_list_locks', {}), [])
  // A failure stays on the line for as long as the tab is open.
  const { data, loading, error, setError, reload } = useLoad(fetch, { clearError: false })
  const [confirming, setConfirming] = useState<AdminLockInfo | null>(null)
  // The question shown: an answer that comes after it was left closes no question asked since.
  const question = useTarget(confirming)
  const locks = data ?? []

  const release = async (lock: AdminLockInfo) => {
    try {
      await invoke_command('admin_force_release_lock', { lockId: lock.id })
      if (question.isCurrent()) setConfirming(null)
      void reload()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const n = locks.length
  return (
    <div className="flex flex-col gap-4">
      <ErrorLine text={error} />
      <div className="flex items-center gap-3">
        <Button tone="secondary" className="px-3 py-1.5" onClick={() => void reload()}>
          <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} /> Refresh
        </Button>
        <span className="text-sm text-ink-3">
          {n} active lock{n === 1 ? '' : 's'}
        </span>
      </div>
      {loading ? (
        <LoadingRow />
      ) : (
        <table className={TABLE_CLASS}>
          <TableHead titles={['File', 'Repository', 'Locked By', 'Locked Since', 'Actions']} />
          <tbody>
            {n === 0 ? (
              <tr>
                <td colSpan={5} className={`${CELL} py-6 text-center text-ink-3`}>
                  No active locks
                </td>
              </tr>
            ) : (
              locks.map((lock) => (
                <tr key={lock.id}>
                  <td className={`${CELL} font-mono text-xs`}>{lock.file_path}</td>
                  <td className={CELL}>{lock.repository_name}</td>
                  <td className={CELL}>{lock.username}</td>
                  <td className={`${CELL} text-ink-2`}>{date_time_or_raw(lock.acquired_at)}</td>
                  <td className={CELL}>
                    <button
                      type="button"
                      title="Force Release"
                      aria-label={`Force Release ${lock.file_path}`}
                      onClick={() => setConfirming(lock)}
                      className="rounded p-1 text-ink-3 hover:text-danger"
                    >
                      <Unlock className="h-4 w-4" />
                    </button>
                  </td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      )}
      <ConfirmDialog
        isOpen={confirming !== null}
        title="Force Release Lock"
        message={confirming ? `Force release lock on "${confirming.file_path}" held by ${confirming.username}?` : ''}
        confirmText="Release"
        destructive
        onConfirm={() => (confirming ? release(confirming) : undefined)}
        onCancel={() => setConfirming(null)}
      />
    </div>
  )
}
