// A first page: reads the settings through the shell and shows them as JSON.
// It proves the whole road (bundle, embedded assets, shell, command dispatch)
// until the real screens take its place.
import { useEffect, useState } from 'react'
import { invoke } from './shell/bridge'

type Load =
  | { state: 'loading' }
  | { state: 'done'; settings: unknown }
  | { state: 'failed'; message: string }

function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure
  if (failure instanceof Error) return failure.message
  return JSON.stringify(failure) ?? 'Unknown error'
}

export function App() {
  const [load, setLoad] = useState<Load>({ state: 'loading' })

  useEffect(() => {
    let current = true
    invoke('get_settings').then(
      (settings) => current && setLoad({ state: 'done', settings }),
      (failure: unknown) => current && setLoad({ state: 'failed', message: failureText(failure) }),
    )
    return () => {
      current = false
    }
  }, [])

  return (
    <main className="min-h-screen bg-neutral-50 p-6 font-sans text-neutral-900 antialiased dark:bg-neutral-950 dark:text-neutral-100">
      <h1 className="mb-4 text-lg font-semibold">Settings</h1>
      {load.state === 'loading' && <p>Loading…</p>}
      {load.state === 'failed' && (
        <p role="alert" className="text-red-600 dark:text-red-400">
          {load.message}
        </p>
      )}
      {load.state === 'done' && (
        <pre aria-label="settings" className="overflow-auto font-mono text-sm">
          {JSON.stringify(load.settings, null, 2)}
        </pre>
      )}
    </main>
  )
}
