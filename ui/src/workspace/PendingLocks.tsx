// The locks shown under the pending changes: the user's own locks held in
// another workspace (with a forced unlock) and the other users' locks (with a
// request to release one, sent as a task to the lock's holder).
import { useState } from 'react'
import { Button } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { count_text } from '../lib/format'
import { usePendingRows } from '../lib/use_target'
import { invoke_command } from '../shell/shell_api'
import { base_name } from './pending_view'
import type { FileEntry, LockInfo } from './types'

/** `onRevert` asks before it releases a lock held for another workspace. */
export function OwnLocksElsewhere({ files, onRevert }: { files: readonly FileEntry[]; onRevert: (paths: string[]) => Promise<void> }) {
  const unlocking = usePendingRows<string>()
  return (
    <section aria-label="My Locks - Other Workspaces" className="rounded-lg border border-warning/40 bg-warning/5 p-3 text-sm">
      <h3 className="font-semibold text-warning">My Locks - Other Workspaces ({count_text(files.length)})</h3>
      <p className="mb-2 text-xs text-ink-2">
        These files are locked by you in another workspace. You can force unlock them to work on them here.
      </p>
      {files.map((f) => (
        <div key={f.path} className="flex items-center gap-2 py-1">
          <span className="min-w-0 flex-1 truncate text-ink">{f.path}</span>
          <span className="font-mono text-xs text-ink-3">v{f.version}</span>
          <Button
            tone="danger"
            className="px-2 py-0.5 text-xs"
            disabled={unlocking.isPending(f.path)}
            onClick={() => void unlocking.run(f.path, () => onRevert([f.path]))}
          >
            Force Unlock
          </Button>
        </div>
      ))}
    </section>
  )
}

export function OtherUsersLocks({ locks, repoId, onError }: { locks: readonly LockInfo[]; repoId: number; onError: (text: string) => void }) {
  const releasing = usePendingRows<string>()
  const [requested, setRequested] = useState<ReadonlySet<string>>(new Set())

  const requestRelease = (lock: LockInfo) =>
    releasing.run(lock.path, async () => {
      try {
        const users = await invoke_command('list_users_simple', { repoId })
        const user = (Array.isArray(users) ? users : []).find((u) => u.username === lock.locked_by)
        if (user === undefined) {
          onError(`User "${lock.locked_by}" not found`)
          return
        }
        await invoke_command('create_task', {
          repoId,
          title: `Release lock: ${base_name(lock.path)}`,
          description: `Please release your lock on ${lock.path}.`,
          origin: 'request',
          assigneeIds: [user.id],
          labels: ['request'],
        })
        setRequested((prev) => new Set(prev).add(lock.path))
      } catch (failure) {
        onError(command_error_text(failure))
      }
    })

  return (
    <section aria-label="Other Users' Locks" className="rounded-lg border border-line p-3 text-sm">
      <h3 className="mb-2 font-semibold text-ink">Other Users' Locks ({count_text(locks.length)})</h3>
      {locks.length === 0 ? (
        <p className="text-xs text-ink-3">No other users have active locks.</p>
      ) : (
        <table className="w-full text-left text-xs">
          <thead className="text-ink-3">
            <tr>
              <th className="py-1">File</th>
              <th>Locked By</th>
              <th>Locked Since</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {locks.map((lock) => (
              <tr key={lock.path} className="border-t border-line-subtle">
                <td className="max-w-[200px] truncate py-1 text-ink" title={lock.path}>
                  {lock.path}
                </td>
                <td className="text-ink-2">{lock.locked_by}</td>
                <td className="text-ink-2">{lock.acquired_at ? new Date(lock.acquired_at).toLocaleString() : ''}</td>
                <td>
                  {requested.has(lock.path) ? (
                    <span className="text-ink-3">Requested</span>
                  ) : (
                    <Button
                      tone="secondary"
                      className="px-2 py-0.5 text-xs"
                      title="Request lock release"
                      disabled={releasing.isPending(lock.path)}
                      onClick={() => void requestRelease(lock)}
                    >
                      Request Release
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  )
}
