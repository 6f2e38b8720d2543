// The client's own updates, in the side bar above the accounts: the running
// version, a check at start and every six hours, and when a newer version
// exists "Update & Restart", which downloads, verifies and installs it with a
// progress bar and then restarts the application. Check failures stay quiet
// below the version line with a retry; they never block anything.
import { Download, RefreshCw, X } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { Button } from '../components/controls'
import { usePending } from '../lib/use_target'
import { app_version, check_for_update, restart_app, type DownloadEvent, type Update } from '../shell/shell_api'

export const CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000
export const CHECK_TIMEOUT_MS = 30_000

function failure_text(failure: unknown): string {
  if (typeof failure === 'string') return failure
  if (failure instanceof Error) return failure.message
  if (typeof failure === 'object' && failure !== null) {
    const { error, message } = failure as { error?: unknown; message?: unknown }
    if (typeof error === 'string') return error
    if (typeof message === 'string') return message
  }
  return failure === undefined || failure === null ? '' : String(failure)
}

export function UpdaterBanner() {
  const [version, setVersion] = useState('')
  const [update, setUpdate] = useState<Update | null>(null)
  const [installing, setInstalling] = useState(false)
  const [progress, setProgress] = useState(0)
  const [dismissed, setDismissed] = useState(false)
  const [installError, setInstallError] = useState<string | null>(null)
  const [checkError, setCheckError] = useState<string | null>(null)
  // One check at a time: a timed check that falls while a Retry runs sends
  // nothing, so an older answer never follows a newer one.
  const { pending: checking, run: checkOnce } = usePending()
  // Read at once by a timed check, not only after the next drawing.
  const installingNow = useRef(false)

  const check = useCallback(
    () =>
      checkOnce(async () => {
        if (installingNow.current) return
        // The last failure stays shown until this check ends, so that its Retry
        // can read "Retrying..." meanwhile.
        console.log('[Updater] Checking for updates...')
        try {
          const found = await check_for_update({ timeout: CHECK_TIMEOUT_MS })
          console.log('[Updater] Check result:', found)
          setCheckError(null)
          if (found) {
            console.log('[Updater] Update available:', found.version)
            setUpdate(found)
            setDismissed(false)
          } else {
            console.log('[Updater] No update available')
          }
        } catch (failure) {
          const text = failure_text(failure) || 'unknown error'
          // Also stored as the check error, which the banner shows with its Retry.
          console.error('[Updater] Check failed:', text)
          setCheckError(text)
        }
      }),
    [checkOnce],
  )

  useEffect(() => {
    app_version().then(setVersion, () => undefined)
    void check()
    const timer = setInterval(() => void check(), CHECK_INTERVAL_MS)
    return () => clearInterval(timer)
  }, [check])

  const install = async () => {
    if (update === null) return
    installingNow.current = true
    setInstalling(true)
    setInstallError(null)
    setProgress(0)
    let total = 0
    let received = 0
    try {
      await update.download_and_install((step: DownloadEvent) => {
        if (step.event === 'Started') {
          total = step.data.contentLength ?? 0
        } else if (step.event === 'Progress') {
          received += step.data.chunkLength
          if (total > 0) setProgress(Math.round((received / total) * 100))
        }
      })
      await restart_app()
    } catch (failure) {
      setInstallError(failure_text(failure) || 'unknown error')
      setInstalling(false)
      installingNow.current = false
    }
  }

  if (update !== null && !dismissed) {
    return (
      <section aria-label="Update" className="flex flex-col gap-2 rounded-md border border-accent/40 bg-accent/10 p-2.5 text-xs">
        <div className="flex items-center gap-2 text-accent">
          <Download className="h-4 w-4 shrink-0" aria-hidden />
          <span className="min-w-0 flex-1 truncate font-semibold">v{update.version} available</span>
          {!installing && (
            <button
              type="button"
              aria-label="Dismiss"
              onClick={() => setDismissed(true)}
              className="rounded p-0.5 text-ink-3 hover:bg-subtle hover:text-ink"
            >
              <X className="h-3.5 w-3.5" aria-hidden />
            </button>
          )}
        </div>
        {installError !== null && <p className="break-words text-danger">{installError}</p>}
        {installing ? (
          progress > 0 ? (
            <div className="flex flex-col gap-1">
              <div
                role="progressbar"
                aria-label="Update download"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={progress}
                className="h-1.5 overflow-hidden rounded-full bg-subtle"
              >
                <div className="h-full rounded-full bg-accent transition-[width]" style={{ width: `${String(progress)}%` }} />
              </div>
              <span className="text-ink-2">{progress}%</span>
            </div>
          ) : (
            <span className="text-ink-2">Starting...</span>
          )
        ) : (
          <Button className="w-full px-2 py-1.5 text-xs" onClick={() => void install()}>
            Update &amp; Restart
          </Button>
        )}
      </section>
    )
  }

  return (
    <section aria-label="Update" className="flex flex-col gap-1 px-3 text-xs">
      <span className="text-ink-3">v{version}</span>
      {checkError !== null && (
        // One quiet line: a failure off the vendor's network (a common case)
        // must not fill the side bar; the whole text is in the tooltip.
        <div className="flex min-w-0 items-center gap-1">
          <p className="min-w-0 flex-1 truncate text-danger" title={`Update check failed: ${checkError}`}>
            Update check failed: {checkError}
          </p>
          <button
            type="button"
            disabled={checking}
            onClick={() => void check()}
            className="inline-flex shrink-0 items-center gap-1 rounded px-1 py-0.5 text-ink-2 hover:bg-subtle hover:text-ink disabled:cursor-not-allowed disabled:opacity-50"
          >
            <RefreshCw className={`h-3 w-3 ${checking ? 'animate-spin' : ''}`} aria-hidden />
            {checking ? 'Retrying...' : 'Retry'}
          </button>
        </div>
      )}
    </section>
  )
}
