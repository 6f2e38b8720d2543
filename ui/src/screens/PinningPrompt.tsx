// The question shown when a server is not trusted yet, or no longer presents
// the certificate it was trusted with: the fingerprint to compare, and the
// choice to trust it.
import { ShieldAlert, ShieldCheck } from 'lucide-react'
import { Fragment } from 'react'
import { Button, ErrorText, Modal, Spinner } from '../components/controls'
import type { useSignIn } from '../sign_in/useSignIn'
import { report_fingerprint, type FingerprintReport, type PinningKind } from '../sign_in/pinning'

/** The login screen speaks at more length than the accounts panel's form. */
export type PromptWording = 'login' | 'panel'

function lead_text(kind: PinningKind, wording: PromptWording, host: string) {
  const h = <span className="font-mono text-ink">{host}</span>
  if (wording === 'login') {
    return kind === 'first_connect' ? (
      <>
        This is the first time you connect to {h}. Your administrator should have given you the server's fingerprint
        out-of-band. Compare it to the value below before trusting.
      </>
    ) : (
      <>
        The fingerprint of {h} has changed since you first trusted it. This is either a legitimate cert rotation (admin
        reinstalled the server) or a Man-In-The-Middle attack. Confirm with your admin before you proceed.
      </>
    )
  }
  return kind === 'first_connect' ? (
    <>First connection to {h}. Compare the fingerprint below with the value your admin gave you.</>
  ) : (
    <>
      The fingerprint changed since you first trusted this server. This is either a legitimate cert rotation or a
      Man-In-The-Middle attack - confirm with your admin before proceeding.
    </>
  )
}

/**
 * A fingerprint that wraps only after a colon, never inside a hex pair, so
 * that each line can be read off against the printed fingerprint.
 */
function Fingerprint({ text }: { text: string }) {
  const pairs = text.split(':')
  return pairs.map((pair, i) => (
    <Fragment key={i}>
      {pair}
      {i < pairs.length - 1 && (
        <>
          :<wbr />
        </>
      )}
    </Fragment>
  ))
}

export function PinningPrompt({
  kind,
  report,
  previous,
  wording,
  busy,
  error,
  onTrust,
  onCancel,
}: {
  kind: PinningKind
  report: FingerprintReport
  previous: string | null
  wording: PromptWording
  busy: boolean
  /** Shown inside the prompt (the accounts panel); the login screen shows it behind. */
  error?: string | null
  onTrust: () => void
  onCancel: () => void
}) {
  const mismatch = kind === 'mismatch'
  const fingerprint = report_fingerprint(report)
  const none = wording === 'login' ? '(no fingerprint reported by /api/server-info)' : '(no fingerprint reported)'
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-2">
        {mismatch ? (
          <ShieldAlert aria-hidden className="h-6 w-6 text-danger" />
        ) : (
          <ShieldCheck aria-hidden className="h-6 w-6 text-accent" />
        )}
        <h2 className={`text-lg font-semibold ${mismatch ? 'text-danger' : 'text-ink'}`}>
          {mismatch ? 'Server identity changed' : 'Verify server identity'}
        </h2>
      </div>
      <p className="text-sm leading-relaxed text-ink-2">{lead_text(kind, wording, report.host)}</p>
      {mismatch && previous !== null && (
        <div>
          <div className="text-xs font-medium text-ink-3">Previously trusted:</div>
          <div data-testid="previous-fingerprint" className="mt-1 rounded-md bg-subtle px-3 py-2 font-mono text-xs text-ink-2">
            <Fingerprint text={previous} />
          </div>
        </div>
      )}
      <div>
        <div className="text-xs font-medium text-ink-3">New fingerprint (SHA-256):</div>
        <div
          data-testid="new-fingerprint"
          className="mt-1 rounded-md border border-line bg-page px-3 py-2 font-mono text-xs text-ink"
        >
          {fingerprint !== '' ? <Fingerprint text={fingerprint} /> : none}
        </div>
        <div className="mt-2 text-xs text-ink-3">
          Server version: {report.server_version ?? ''} · TLS mode: {report.server_tls_mode ?? ''}
        </div>
      </div>
      {error && (
        <p role="alert" className="text-sm text-danger">
          <ErrorText text={error} />
        </p>
      )}
      <div className="flex justify-end gap-2">
        <Button tone="secondary" disabled={busy} onClick={onCancel}>
          Cancel
        </Button>
        <Button tone={mismatch ? 'danger' : 'blue'} disabled={busy} onClick={onTrust}>
          {busy && <Spinner />}
          {mismatch ? 'Trust new fingerprint' : 'Trust this server'}
        </Button>
      </div>
    </div>
  )
}

/**
 * The question of a sign-in (`useSignIn`) whose server is not trusted yet,
 * as a dialog of its own: it comes after the sign-in's answer, so it holds
 * only its own box until a key or a press, and Escape or Cancel closes it
 * over whatever it was asked from, which keeps what was typed there.
 * `error`: shown inside it (else the screen behind shows it).
 */
export function PinningQuestion({
  signIn,
  wording,
  error,
}: {
  signIn: ReturnType<typeof useSignIn>
  wording: PromptWording
  error?: string | null
}) {
  const prompt = signIn.prompt
  if (prompt === null) return null
  return (
    <Modal label={prompt.kind === 'mismatch' ? 'Server identity changed' : 'Verify server identity'} onEscape={signIn.busy ? null : signIn.cancel} wide>
      <PinningPrompt
        kind={prompt.kind}
        report={prompt.report}
        previous={prompt.previous}
        wording={wording}
        busy={signIn.busy}
        error={error}
        onTrust={() => void signIn.trust()}
        onCancel={signIn.cancel}
      />
    </Modal>
  )
}
