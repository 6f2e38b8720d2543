// The user's settings. Edits stay on the screen until "Save" sends the whole
// record; only the theme takes effect at once.
import { FolderOpen, Save } from 'lucide-react'
import { useEffect, useState, type ReactNode } from 'react'
import { applyTheme } from '../app/theme'
import { Button, CentredSpinner, ErrorText, Field, INPUT_CLASS, Spinner, TextInput } from '../components/controls'
import { ServerAddressInput } from '../components/ServerAddressInput'
import { command_error_text } from '../lib/errors'
import { whole_number } from '../lib/format'
import { parse_server_address, used_server_url, type ServerAddress } from '../lib/server_address'
import { invoke_command, open_dialog } from '../shell/shell_api'

/** The settings record; fields the screen does not edit are sent back as they came. */
export interface Settings {
  default_server_url: string
  default_username: string
  default_repos_path: string
  theme: string
  show_hidden_files: boolean
  auto_sync_interval: number
  parallel_uploads: number
  [other: string]: unknown
}

/** The settings typed as numbers: their labels and the values they take. */
const NUMBER_FIELDS = {
  auto_sync_interval: { label: 'Auto-sync Interval', min: 0, max: 4_294_967_295, wanted: 'a whole number of seconds from 0 to 4294967295 (0 turns auto-sync off)' },
  parallel_uploads: { label: 'Parallel Uploads', min: 1, max: 32, wanted: 'a whole number from 1 to 32' },
} as const

export type NumberSetting = keyof typeof NUMBER_FIELDS

/**
 * A number field's text as the value saved, or why it cannot be saved. The
 * field shows what the user typed (an emptied field stays empty, so the next
 * key is not put after a "1" the screen filled in); its value is judged only
 * when the user leaves it or saves.
 */
export function number_setting(key: NumberSetting, text: string): { ok: true; value: number } | { ok: false; problem: string } {
  const { label, min, max, wanted } = NUMBER_FIELDS[key]
  if (text.trim() === '') return { ok: false, problem: `${label} is empty: type ${wanted}.` }
  const value = whole_number(text)
  if (value === null || value < min || value > max) return { ok: false, problem: `${label} must be ${wanted}; "${text.trim()}" is not.` }
  return { ok: true, value }
}

type NumberTexts = Record<NumberSetting, string>

type Message = { ok: boolean; text: string } | null

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-4 border-t border-line-subtle px-6 py-5 first:border-t-0">
      <h2 className="text-sm font-semibold text-ink">{title}</h2>
      {children}
    </section>
  )
}

export function SettingsScreen() {
  const [settings, setSettings] = useState<Settings | null>(null)
  // The default server's host and port as typed (none until typed into): the
  // fields show them as they are, and Save sends the address they make.
  const [typedAddress, setTypedAddress] = useState<ServerAddress | null>(null)
  // The number fields as typed, and why one left or saved cannot be used.
  const [numbers, setNumbers] = useState<NumberTexts>({ auto_sync_interval: '', parallel_uploads: '' })
  const [problems, setProblems] = useState<Partial<Record<NumberSetting, string>>>({})
  const [saving, setSaving] = useState(false)
  const [message, setMessage] = useState<Message>(null)

  useEffect(() => {
    let current = true
    invoke_command('get_settings').then(
      (loaded) => {
        if (!current) return
        setSettings(loaded)
        setNumbers({ auto_sync_interval: String(loaded.auto_sync_interval), parallel_uploads: String(loaded.parallel_uploads) })
      },
      // Without the record there is nothing to edit: the spinner stays, and showing the screen again loads it again.
      (failure: unknown) => console.error('Failed to load settings:', failure),
    )
    return () => {
      current = false
    }
  }, [])

  if (settings === null) return <CentredSpinner />

  const edit = (change: Partial<Settings>) => setSettings({ ...settings, ...change })
  const address = typedAddress ?? parse_server_address(settings.default_server_url)

  const chooseFolder = async () => {
    try {
      // Opened where the field points (its nearest folder that exists), not at the home folder.
      const start = settings.default_repos_path.trim()
      const chosen = await open_dialog({ directory: true, multiple: false, title: 'Select Default Repository Folder', ...(start ? { defaultPath: start } : {}) })
      if (chosen !== null) setSettings((s) => s && { ...s, default_repos_path: chosen })
    } catch (failure) {
      // The path stays as it was and can be typed into the field instead.
      console.error('Failed to select folder:', failure)
    }
  }

  const typeNumber = (key: NumberSetting, text: string) => {
    setNumbers((was) => ({ ...was, [key]: text }))
    setProblems((was) => ({ ...was, [key]: '' }))
  }
  const leaveNumber = (key: NumberSetting) => {
    const read = number_setting(key, numbers[key])
    setProblems((was) => ({ ...was, [key]: read.ok ? '' : read.problem }))
  }

  const save = async () => {
    setMessage(null)
    // Only what the fields show is saved: a field that cannot be used stops the whole save, and says why.
    const auto = number_setting('auto_sync_interval', numbers.auto_sync_interval)
    const parallel = number_setting('parallel_uploads', numbers.parallel_uploads)
    setProblems({ auto_sync_interval: auto.ok ? '' : auto.problem, parallel_uploads: parallel.ok ? '' : parallel.problem })
    // Untouched, the stored address goes back as it came: saving the theme never rewrites the server.
    const address = used_server_url(settings.default_server_url, typedAddress, true)
    if (!address.ok || !auto.ok || !parallel.ok) {
      const refusal = !address.ok ? address.refusal : !auto.ok ? auto.problem : parallel.ok ? '' : parallel.problem
      setMessage({ ok: false, text: `${refusal} Nothing was saved.` })
      return
    }
    if (typedAddress !== null) setTypedAddress(address.address)
    setSaving(true)
    try {
      await invoke_command('save_settings', {
        settings: { ...settings, default_server_url: address.url, auto_sync_interval: auto.value, parallel_uploads: parallel.value },
      })
      setMessage({ ok: true, text: 'Settings saved successfully' })
    } catch (failure) {
      setMessage({ ok: false, text: command_error_text(failure) })
    } finally {
      setSaving(false)
    }
  }

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-5 p-8">
      <div className="flex flex-col gap-2">
        <div className="flex items-center gap-4">
          <h1 className="text-2xl font-semibold text-ink">Settings</h1>
          {/* A success in one line beside Save, the whole text in its tooltip. */}
          {message?.ok === true && (
            <p role="status" title={message.text} className="min-w-0 flex-1 truncate text-right text-sm text-success">
              <ErrorText text={message.text} />
            </p>
          )}
          <Button className="ml-auto shrink-0" onClick={() => void save()} disabled={saving}>
            {saving ? <Spinner /> : <Save className="h-4 w-4" aria-hidden />}
            Save
          </Button>
        </div>
        {/* A refusal says what to do: read whole, under the row of Save, which stays where the pointer is. */}
        {message?.ok === false && (
          <p role="alert" className="text-sm text-danger">
            <ErrorText text={message.text} />
          </p>
        )}
      </div>
      <div className="rounded-xl border border-line-subtle bg-surface">
        <Section title="Connection">
          <Field label="Default Server address" htmlFor="settings-host">
            <ServerAddressInput
              id="settings-host"
              address={address}
              portLabel="Default port"
              onChange={setTypedAddress}
            />
          </Field>
          <Field label="Default Username" htmlFor="settings-username">
            <TextInput
              id="settings-username"
              value={settings.default_username}
              onChange={(event) => edit({ default_username: event.target.value })}
              autoCapitalize="off"
              spellCheck={false}
            />
          </Field>
        </Section>
        <Section title="Storage">
          <Field label="Default Repository Path" htmlFor="settings-repos">
            <div className="flex gap-2">
              <TextInput
                id="settings-repos"
                className={`${INPUT_CLASS} font-mono`}
                value={settings.default_repos_path}
                onChange={(event) => edit({ default_repos_path: event.target.value })}
              />
              <Button tone="secondary" aria-label="Choose folder" title="Choose folder" onClick={() => void chooseFolder()}>
                <FolderOpen className="h-4 w-4" aria-hidden />
              </Button>
            </div>
          </Field>
        </Section>
        <Section title="Appearance">
          <Field label="Theme" htmlFor="settings-theme">
            <select
              id="settings-theme"
              className={INPUT_CLASS}
              value={settings.theme}
              onChange={(event) => {
                edit({ theme: event.target.value })
                applyTheme(event.target.value)
              }}
            >
              <option value="system">System</option>
              <option value="light">Light</option>
              <option value="dark">Dark</option>
            </select>
          </Field>
          <label className="flex items-center gap-2 text-sm text-ink">
            <input
              type="checkbox"
              className="h-4 w-4 accent-[rgb(var(--accent))]"
              checked={settings.show_hidden_files}
              onChange={(event) => edit({ show_hidden_files: event.target.checked })}
            />
            Show hidden files
          </label>
        </Section>
        <Section title="Synchronization">
          <Field
            label="Auto-sync Interval (seconds)"
            htmlFor="settings-autosync"
            hint="Set to 0 to disable auto-sync"
            problem={problems.auto_sync_interval}
          >
            <TextInput
              id="settings-autosync"
              type="number"
              min={0}
              step={60}
              value={numbers.auto_sync_interval}
              aria-invalid={problems.auto_sync_interval ? true : undefined}
              onChange={(event) => typeNumber('auto_sync_interval', event.target.value)}
              onBlur={() => leaveNumber('auto_sync_interval')}
            />
          </Field>
          <Field
            label="Parallel Uploads"
            htmlFor="settings-parallel"
            hint="Maximum simultaneous chunk uploads (1-32). Upload speed is automatically optimized."
            problem={problems.parallel_uploads}
          >
            <TextInput
              id="settings-parallel"
              type="number"
              min={1}
              max={32}
              value={numbers.parallel_uploads}
              aria-invalid={problems.parallel_uploads ? true : undefined}
              onChange={(event) => typeNumber('parallel_uploads', event.target.value)}
              onBlur={() => leaveNumber('parallel_uploads')}
            />
          </Field>
        </Section>
      </div>
    </div>
  )
}
