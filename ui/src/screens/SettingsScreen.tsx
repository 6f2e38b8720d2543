// The user's settings. Edits stay on the screen until "Save" sends the whole
// record; only the theme takes effect at once.
import { FolderOpen, Save } from 'lucide-react'
import { useEffect, useState, type ReactNode } from 'react'
import { applyTheme } from '../app/theme'
import { Button, CentredSpinner, ErrorText, Field, INPUT_CLASS, Spinner, TextInput } from '../components/controls'
import { ServerAddressInput } from '../components/ServerAddressInput'
import { command_error_text } from '../lib/errors'
import { parse_server_address, typed_server_url, type ServerAddress } from '../lib/server_address'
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

export function auto_sync_from_field(text: string): number {
  const value = Number.parseInt(text, 10)
  return Number.isNaN(value) ? 0 : value
}

export function parallel_uploads_from_field(text: string): number {
  const value = Number.parseInt(text, 10)
  if (Number.isNaN(value)) return 1
  return Math.min(32, Math.max(1, value))
}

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
  const [saving, setSaving] = useState(false)
  const [message, setMessage] = useState<Message>(null)

  useEffect(() => {
    let current = true
    invoke_command('get_settings').then(
      (loaded) => current && setSettings(loaded),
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

  const save = async () => {
    setSaving(true)
    setMessage(null)
    try {
      await invoke_command('save_settings', {
        settings: { ...settings, default_server_url: typed_server_url(settings.default_server_url, typedAddress) },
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
          <Field label="Auto-sync Interval (seconds)" htmlFor="settings-autosync" hint="Set to 0 to disable auto-sync">
            <TextInput
              id="settings-autosync"
              type="number"
              min={0}
              step={60}
              value={settings.auto_sync_interval}
              onChange={(event) => edit({ auto_sync_interval: auto_sync_from_field(event.target.value) })}
            />
          </Field>
          <Field
            label="Parallel Uploads"
            htmlFor="settings-parallel"
            hint="Maximum simultaneous chunk uploads (1-32). Upload speed is automatically optimized."
          >
            <TextInput
              id="settings-parallel"
              type="number"
              min={1}
              max={32}
              value={settings.parallel_uploads}
              onChange={(event) => edit({ parallel_uploads: parallel_uploads_from_field(event.target.value) })}
            />
          </Field>
        </Section>
      </div>
    </div>
  )
}
