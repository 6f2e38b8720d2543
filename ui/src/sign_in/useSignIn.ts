// One sign-in with its trust prompt, shared by the login screen and the
// accounts panel's form: `login`; on a pinning refusal the server's
// fingerprint report opens the prompt; trusting pins it and signs in again.
import { useCallback, useRef, useState } from 'react'
import { command_error_text, credentials_error_text } from '../lib/errors'
import { invoke_command } from '../shell/shell_api'
import { pinning_kind, previous_fingerprint, report_fingerprint, type FingerprintReport, type PinningKind } from './pinning'

export interface Credentials {
  serverUrl: string
  username: string
  password: string
}

/** The texts that differ between the two places a user signs in. */
export interface SignInTexts {
  /** Followed by the failure's text. */
  fetchFailedFirstConnect: string
  fetchFailedMismatch: string
}

export const CANCELLED_TEXT = "Connection cancelled. The server's fingerprint was not trusted."

export interface PromptState {
  kind: PinningKind
  report: FingerprintReport
  previous: string | null
}

export function useSignIn(texts: SignInTexts, onSignedIn: () => Promise<void> | void) {
  const [error, setError] = useState<string | null>(null)
  const [busy, setBusy] = useState(false)
  const [prompt, setPrompt] = useState<PromptState | null>(null)
  const attempt = useRef<Credentials | null>(null)

  const sign_in = async (credentials: Credentials) => {
    await invoke_command('login', { ...credentials })
    await onSignedIn()
  }

  const open_prompt = async (credentials: Credentials, text: string) => {
    const kind = pinning_kind(text)
    if (kind === null) {
      setError(text)
      return
    }
    try {
      const report = await invoke_command('fetch_server_fingerprint', { url: credentials.serverUrl })
      setPrompt({ kind, report, previous: kind === 'mismatch' ? previous_fingerprint(text) : null })
    } catch (failure) {
      setError(
        kind === 'first_connect'
          ? texts.fetchFailedFirstConnect + command_error_text(failure)
          : texts.fetchFailedMismatch,
      )
    }
  }

  const submit = async (credentials: Credentials) => {
    setError(null)
    setBusy(true)
    attempt.current = credentials
    try {
      await sign_in(credentials)
    } catch (failure) {
      await open_prompt(credentials, credentials_error_text(failure))
    } finally {
      setBusy(false)
    }
  }

  const trust = async () => {
    const credentials = attempt.current
    if (prompt === null || credentials === null) return
    setBusy(true)
    setError(null)
    try {
      // A changed certificate: the old pin goes first, the new one is stored after.
      if (prompt.kind === 'mismatch') await invoke_command('untrust_server', { url: credentials.serverUrl })
      await invoke_command('trust_server', { url: credentials.serverUrl, fingerprint: report_fingerprint(prompt.report) })
    } catch (failure) {
      setError(command_error_text(failure))
      setBusy(false)
      return
    }
    setPrompt(null)
    try {
      await sign_in(credentials)
    } catch (failure) {
      setError(credentials_error_text(failure))
    } finally {
      setBusy(false)
    }
  }

  const cancel = useCallback(() => {
    setPrompt(null)
    setError(CANCELLED_TEXT)
  }, [])

  const reset = useCallback(() => {
    setPrompt(null)
    setError(null)
    attempt.current = null
  }, [])

  return { error, setError, busy, prompt, submit, trust, cancel, reset }
}
