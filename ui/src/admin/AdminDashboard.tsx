// The "Dashboard" tab: server-wide figures, the latest audit entries, and the
// server's own software: a newer release, its self-update and the steps of
// that update followed until the server reports the new version.
import { AlertTriangle, Check, CheckCircle2, Circle, Database, FileText, HardDrive, Lock, Users } from 'lucide-react'
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react'
import { Button, ErrorBox, ErrorText, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { counted, format_bytes } from '../lib/format'
import { invoke_command } from '../shell/shell_api'
import { follow_update, UPDATE_STEPS } from './server_update'
import type { AuditEntry, ServerUpdateCheck } from './types'

type Figures = Record<string, unknown>
export interface ServerStats {
  users?: Figures
  repositories?: Figures
  files?: Figures
  locks?: Figures
  storage?: Figures
}

const num = (group: Figures | undefined, key: string): number => {
  const v = group?.[key]
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

const wait = (ms: number) => new Promise<void>((done) => setTimeout(done, ms))

function Card({ icon, label, value, line, children }: { icon: ReactNode; label: string; value: ReactNode; line: string; children?: ReactNode }) {
  return (
    <div role="group" aria-label={label} className="flex flex-col gap-1 rounded-lg border border-line-subtle bg-surface p-4">
      <div className="flex items-center gap-2 text-sm text-ink-2">
        {icon}
        {label}
      </div>
      <div className="text-2xl font-semibold text-ink">{value}</div>
      <div className="text-xs text-ink-3">{line}</div>
      {children}
    </div>
  )
}

function DiskBar({ storage }: { storage: Figures | undefined }) {
  const total = num(storage, 'disk_total_bytes')
  if (total <= 0) return null
  const used = total - num(storage, 'disk_free_bytes')
  const percent = Math.round((used / total) * 100)
  const colour = percent > 90 ? 'bg-danger' : percent > 70 ? 'bg-warning' : 'bg-cyan-500'
  return (
    <div className="mt-2 flex flex-col gap-1 text-xs text-ink-3">
      <div className="flex justify-between">
        <span>{format_bytes(used)} used</span>
        <span>{format_bytes(num(storage, 'disk_free_bytes'))} free</span>
      </div>
      <div className="h-2 overflow-hidden rounded-full bg-subtle">
        <div data-testid="disk-bar" className={`h-full ${colour}`} style={{ width: `${String(Math.min(Math.max(percent, 0), 100))}%` }} />
      </div>
      <span>
        {percent}% of {format_bytes(total)}
      </span>
    </div>
  )
}

function StepRow({ step }: { step: number }) {
  return (
    <ol aria-label="Update steps" className="flex items-center gap-2">
      {UPDATE_STEPS.map((label, i) => {
        const done = i < step || step === 3
        return (
          <li key={label} className="flex items-center gap-2" aria-current={i === step ? 'step' : undefined}>
            {i > 0 && <span className={`h-0.5 w-8 ${i - 1 < step || step === 3 ? 'bg-success' : 'bg-line'}`} />}
            {done ? (
              <Check aria-label="done" className="h-4 w-4 text-success" />
            ) : i === step ? (
              <Spinner className="h-4 w-4 text-accent" />
            ) : (
              <Circle aria-hidden className="h-4 w-4 text-ink-3" />
            )}
            <span className={`text-sm ${done || i === step ? 'text-ink' : 'text-ink-3'}`}>{label}</span>
          </li>
        )
      })}
    </ol>
  )
}

export function AdminDashboard() {
  const [stats, setStats] = useState<ServerStats | null>(null)
  const [recent, setRecent] = useState<AuditEntry[]>([])
  const [loading, setLoading] = useState(true)
  const [loadError, setLoadError] = useState('')
  const [update, setUpdate] = useState<ServerUpdateCheck | null>(null)
  const [checking, setChecking] = useState(false)
  const [confirming, setConfirming] = useState(false)
  const [updating, setUpdating] = useState(false)
  const [step, setStep] = useState(0)
  const [status, setStatus] = useState('')
  const left = useRef(false)
  const polling = useRef(false)

  const loadFigures = useCallback(async () => {
    setLoading(true)
    try {
      const [s, audit] = await Promise.all([
        invoke_command('admin_get_stats'),
        invoke_command('admin_list_audit_log', { page: 1, perPage: 10 }),
      ])
      if (left.current) return
      setStats(s)
      setRecent(Array.isArray(audit.items) ? audit.items : [])
    } catch (failure) {
      if (!left.current) setLoadError(command_error_text(failure))
    } finally {
      if (!left.current) setLoading(false)
    }
  }, [])

  const poll = useCallback(
    async (target: string) => {
      if (polling.current) return
      polling.current = true
      setUpdating(true)
      const end = await follow_update(target, {
        check: () => invoke_command('check_server_update'),
        wait,
        left: () => left.current,
        show: (s, text) => {
          setStep(s)
          setStatus(text)
        },
      })
      polling.current = false
      if (end.kind === 'left') return
      setUpdating(false)
      if (end.kind === 'done') {
        setUpdate(end.reply)
        setStatus('')
        void loadFigures()
      } else {
        setStatus(end.status)
      }
    },
    [loadFigures],
  )

  const check = useCallback(async () => {
    setChecking(true)
    try {
      const reply = await invoke_command('check_server_update')
      if (left.current) return
      setUpdate(reply)
      if ((reply.status ?? '') !== '' && reply.update_available) void poll(reply.latest)
    } catch {
      if (!left.current) setUpdate(null)
    } finally {
      if (!left.current) setChecking(false)
    }
  }, [poll])

  useEffect(() => {
    left.current = false
    void loadFigures()
    void check()
    return () => {
      left.current = true
    }
  }, [loadFigures, check])

  const startUpdate = async () => {
    setConfirming(false)
    setUpdating(true)
    setStep(0)
    setStatus('')
    const target = update?.latest ?? ''
    try {
      await invoke_command('trigger_server_update')
    } catch (failure) {
      setStatus(`Update failed: ${command_error_text(failure)}`)
      setUpdating(false)
      return
    }
    void poll(target)
  }

  if (loading) {
    return (
      <div className="flex justify-center p-12 text-accent">
        <Spinner className="h-8 w-8" />
      </div>
    )
  }
  if (loadError !== '') return <ErrorBox>{loadError}</ErrorBox>

  const { users, repositories, files, locks, storage } = stats ?? {}
  const checkButton = (label: string) => (
    <button type="button" disabled={checking} onClick={() => void check()} className="text-accent underline hover:text-accent-bright disabled:opacity-60">
      {checking ? 'checking…' : label}
    </button>
  )

  return (
    <div className="flex flex-col gap-4">
      {update?.update_available === true && (
        <div role="region" aria-label="Server update" className="flex flex-col gap-3 rounded-lg border border-warning/40 bg-warning/10 p-4">
          <div className="flex items-start gap-3">
            <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0 text-warning" />
            <div className="flex-1">
              <p className="font-semibold text-ink">Server update available - {update.latest}</p>
              <p className="text-sm text-ink-2">This server is running {update.current}.</p>
            </div>
            {!updating && !confirming && (
              <Button
                onClick={() => {
                  setConfirming(true)
                  setStatus('')
                }}
              >
                Update now
              </Button>
            )}
          </div>
          {confirming && (
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-sm text-ink">Restart the server now? (brief downtime for everyone)</span>
              <Button onClick={() => void startUpdate()}>Confirm update</Button>
              <Button tone="secondary" onClick={() => setConfirming(false)}>
                Cancel
              </Button>
            </div>
          )}
          {updating && (
            <div className="flex flex-col gap-2">
              <StepRow step={step} />
              {status !== '' && <p className="text-sm text-ink-2">{status}</p>}
            </div>
          )}
          {!updating && status !== '' && (
            <p className="text-sm text-danger [overflow-wrap:anywhere]">
              <ErrorText text={status} />
            </p>
          )}
          <details className="text-sm text-ink-2">
            <summary className="cursor-pointer">Or update manually on the server host</summary>
            <code className="mt-2 block rounded bg-page px-3 py-2 font-mono text-xs text-ink">
              sudo apt update && sudo apt install --only-upgrade quarvell-server
            </code>
          </details>
        </div>
      )}
      {update !== null && !update.update_available && !update.check_failed && (
        <p className="flex items-center gap-1 text-sm text-ink-2">
          <CheckCircle2 className="h-4 w-4 text-success" /> Server v{update.current}, up to date {checkButton('check again')}
        </p>
      )}
      {update?.check_failed === true && (
        <p className="flex items-center gap-1 text-sm text-ink-2">
          <AlertTriangle className="h-4 w-4 text-warning" /> Couldn't reach the update manifest (server is on v{update.current}). {checkButton('retry')}
        </p>
      )}

      <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3 2xl:grid-cols-5">
        <Card
          icon={<Users className="h-4 w-4" />}
          label="Users"
          value={num(users, 'active')}
          line={`${String(num(users, 'total'))} total, ${counted(num(users, 'admins'), 'admin', 'admins')}`}
        />
        <Card icon={<Database className="h-4 w-4" />} label="Repositories" value={num(repositories, 'active')} line={`${String(num(repositories, 'total'))} total`} />
        <Card icon={<FileText className="h-4 w-4" />} label="Files" value={num(files, 'total')} line={`${String(num(files, 'with_revisions'))} with revisions`} />
        <Card icon={<Lock className="h-4 w-4" />} label="Active Locks" value={num(locks, 'active')} line={`${String(num(locks, 'expired_today'))} expired today`} />
        <Card
          icon={<HardDrive className="h-4 w-4" />}
          label="Storage"
          value={format_bytes(num(storage, 'total_size_bytes'))}
          line={`${counted(num(storage, 'total_chunks'), 'chunk', 'chunks')}, ${format_bytes(num(storage, 'deduplicated_bytes'))} compressed`}
        >
          <DiskBar storage={storage} />
        </Card>
      </div>

      <div className="rounded-lg border border-line-subtle bg-surface">
        <h3 className="border-b border-line-subtle px-4 py-3 text-sm font-semibold text-ink">Recent Activity</h3>
        {recent.length === 0 ? (
          <p className="p-4 text-sm text-ink-3">No recent activity</p>
        ) : (
          <ul>
            {recent.map((entry) => (
              <li key={entry.id} className="flex items-center gap-3 border-b border-line-subtle px-4 py-2 text-sm last:border-b-0">
                <span className="font-medium text-ink">{entry.username ?? 'System'}</span>
                <span className="text-ink-2">{entry.action}</span>
                <span className="text-ink-3">{entry.entity_type}</span>
                <span className="ml-auto text-xs text-ink-3">{new Date(entry.created_at).toLocaleString()}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  )
}
