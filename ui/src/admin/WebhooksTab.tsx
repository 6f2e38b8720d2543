// The selected project's outgoing webhooks: target, type, events, an on/off
// switch, custom headers and message template, and test deliveries.
import { Check, Pencil, Plus, Send, Trash2, Webhook, X } from 'lucide-react'
import { useCallback, useState } from 'react'
import { Button, ErrorBox, ErrorText, Field, INPUT_CLASS, Spinner } from '../components/controls'
import { command_error_text } from '../lib/errors'
import { invoke_command } from '../shell/shell_api'
import { AdminModal, ConfirmDialog } from './AdminModal'
import type { WebhookInfo } from './records'
import { LoadingRow, RefreshButton, Switch } from './tab_parts'
import { useLoad } from '../lib/use_load'
import { usePendingRows, useTarget, useTargetState } from '../lib/use_target'

export const WEBHOOK_TYPES = ['discord', 'slack', 'teams', 'custom'] as const
export const WEBHOOK_EVENTS = ['checkin', 'checkout', 'activity_summary'] as const

export const TYPE_CHIPS: Record<string, string> = {
  discord: 'bg-indigo-500/15 text-indigo-800 dark:text-indigo-300',
  slack: 'bg-green-500/15 text-green-800 dark:text-green-400',
  teams: 'bg-blue-500/15 text-blue-800 dark:text-blue-300',
  custom: 'bg-subtle text-ink-2',
}

const capitalised = (t: string) => t.charAt(0).toUpperCase() + t.slice(1)

const TEMPLATE_PLACEHOLDER = JSON.stringify({ text: '{{event_type}} by {{username}} in {{repository}}' }, null, 2)

export interface WebhookForm {
  name: string
  url: string
  type: string
  events: string[]
  enabled: boolean
  headers: string
  template: string
}

export const NEW_WEBHOOK: WebhookForm = { name: '', url: '', type: 'discord', events: ['checkin'], enabled: true, headers: '{}', template: '' }

function form_of(hook: WebhookInfo): WebhookForm {
  return {
    name: hook.name,
    url: hook.url,
    type: hook.webhook_type,
    events: [...hook.events],
    enabled: hook.enabled,
    headers: JSON.stringify(hook.headers ?? {}, null, 2),
    template: hook.template === null || hook.template === undefined ? '' : JSON.stringify(hook.template, null, 2),
  }
}

/** A chosen event leaves; another joins at the end, so the order is the order of choosing. */
export const toggle_event = (events: readonly string[], event: string) => (events.includes(event) ? events.filter((e) => e !== event) : [...events, event])

function parse_json(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

/**
 * The fields the form sends, or the first check that fails. The headers are
 * sent for every type, though only the custom type shows them.
 */
export function webhook_fields(form: WebhookForm): { name: string; url: string; webhookType: string; events: string[]; headers: unknown; template: unknown } | string {
  if (form.name.trim() === '' || form.url.trim() === '') return 'Name and URL are required'
  if (form.events.length === 0) return 'At least one event is required'
  const headers = parse_json(form.headers)
  if (!headers.ok) return 'Invalid JSON in headers'
  let template: unknown = null
  if (form.template.trim() !== '') {
    const parsed = parse_json(form.template)
    if (!parsed.ok) return 'Invalid JSON in template'
    template = parsed.value
  }
  return { name: form.name, url: form.url, webhookType: form.type, events: form.events, headers: headers.value, template }
}

function WebhookDialog({
  editing,
  initial,
  onClose,
  onSaved,
  save,
}: {
  editing: boolean
  initial: WebhookForm
  onClose: () => void
  onSaved: () => void
  save: (fields: Exclude<ReturnType<typeof webhook_fields>, string>, enabled: boolean) => Promise<unknown>
}) {
  const [form, setForm] = useState(initial)
  const [formError, setFormError] = useState('')
  const [saving, setSaving] = useState(false)
  const set = <K extends keyof WebhookForm>(key: K, value: WebhookForm[K]) => setForm((f) => ({ ...f, [key]: value }))

  const submit = async () => {
    const fields = webhook_fields(form)
    if (typeof fields === 'string') {
      setFormError(fields)
      return
    }
    setSaving(true)
    setFormError('')
    try {
      await save(fields, form.enabled)
      onSaved()
    } catch (failure) {
      setFormError(command_error_text(failure))
    } finally {
      setSaving(false)
    }
  }

  return (
    <AdminModal isOpen onClose={onClose} title={editing ? 'Edit Webhook' : 'Create Webhook'}>
      <div className="flex flex-col gap-4">
        {formError !== '' && <ErrorBox>{formError}</ErrorBox>}
        <Field label="Name" htmlFor="webhook-name">
          <input id="webhook-name" className={INPUT_CLASS} placeholder="My Webhook" value={form.name} onChange={(e) => set('name', e.target.value)} />
        </Field>
        <Field label="URL" htmlFor="webhook-url">
          <input id="webhook-url" className={INPUT_CLASS} placeholder="https://discord.com/api/webhooks/..." value={form.url} onChange={(e) => set('url', e.target.value)} />
        </Field>
        <Field label="Type" htmlFor="webhook-type">
          <select id="webhook-type" className={INPUT_CLASS} value={form.type} onChange={(e) => set('type', e.target.value)}>
            {WEBHOOK_TYPES.map((t) => (
              <option key={t} value={t}>
                {capitalised(t)}
              </option>
            ))}
          </select>
        </Field>
        <fieldset className="flex flex-col gap-1.5">
          <legend className="mb-1.5 text-xs font-medium uppercase tracking-wide text-ink-2">Events</legend>
          <div className="flex flex-wrap gap-2">
            {WEBHOOK_EVENTS.map((ev) => {
              const on = form.events.includes(ev)
              return (
                <button
                  key={ev}
                  type="button"
                  aria-pressed={on}
                  onClick={() => set('events', toggle_event(form.events, ev))}
                  className={`rounded-full border px-3 py-1 text-xs ${on ? 'border-accent bg-accent/15 text-ink' : 'border-line text-ink-3 hover:border-line-strong'}`}
                >
                  {ev}
                </button>
              )
            })}
          </div>
        </fieldset>
        {editing && (
          <div className="flex items-center gap-3">
            <span className="text-xs font-medium uppercase tracking-wide text-ink-2">Enabled</span>
            <Switch on={form.enabled} label="Enabled" onToggle={() => set('enabled', !form.enabled)} />
          </div>
        )}
        {form.type === 'custom' && (
          <>
            <Field label="Custom Headers (JSON)" htmlFor="webhook-headers">
              <textarea id="webhook-headers" rows={3} className={`${INPUT_CLASS} font-mono text-xs`} value={form.headers} onChange={(e) => set('headers', e.target.value)} />
            </Field>
            <Field
              label="Custom Template (JSON)"
              htmlFor="webhook-template"
              hint="Variables: {{event_type}}, {{repository}}, {{username}}, {{message}}, {{file_count}}, {{commit_hash}}, {{timestamp}}"
            >
              <textarea
                id="webhook-template"
                rows={4}
                className={`${INPUT_CLASS} font-mono text-xs`}
                placeholder={TEMPLATE_PLACEHOLDER}
                value={form.template}
                onChange={(e) => set('template', e.target.value)}
              />
            </Field>
          </>
        )}
        <div className="flex justify-end gap-2">
          <Button tone="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={saving} onClick={() => void submit()}>
            {saving && <Spinner />} {editing ? 'Save Changes' : 'Create Webhook'}
          </Button>
        </div>
      </div>
    </AdminModal>
  )
}

type TestResult = { id: number; ok: boolean; text: string }

export function WebhooksTab({ projectId }: { projectId: number }) {
  const target = useTarget(projectId)
  const fetch = useCallback(() => invoke_command('admin_list_webhooks', { repoId: projectId }), [projectId])
  const { data, loading, error, setError, reload } = useLoad(fetch, { target })
  const [creating, setCreating] = useTargetState(target, false)
  const [editing, setEditing] = useTargetState<WebhookInfo | null>(target, null)
  // A save answers for the dialog it was made from: once that is closed or
  // another is open, its reply closes no dialog; the list still loads again.
  const dialogShown = useTarget(creating, editing)
  const [deleting, setDeleting] = useTargetState<WebhookInfo | null>(target, null)
  // The question shown: an answer that comes after it was left closes no question asked since.
  const question = useTarget(deleting)
  const testing = usePendingRows<number>(target)
  const switching = usePendingRows<number>(target)
  const [testResult, setTestResult] = useTargetState<TestResult | null>(target, null)
  const hooks = data ?? []

  const toggle = async (hook: WebhookInfo) => {
    try {
      await target.guard(invoke_command('admin_update_webhook', { repoId: projectId, webhookId: hook.id, enabled: !hook.enabled }))
      void reload()
    } catch (failure) {
      setError(command_error_text(failure))
    }
  }

  const test = (hook: WebhookInfo) =>
    testing.run(hook.id, async () => {
      setTestResult(null)
      try {
        await target.guard(invoke_command('admin_test_webhook', { repoId: projectId, webhookId: hook.id }))
        setTestResult({ id: hook.id, ok: true, text: 'Test sent successfully' })
      } catch (failure) {
        setTestResult({ id: hook.id, ok: false, text: command_error_text(failure) })
      }
    })

  const remove = async (hook: WebhookInfo) => {
    try {
      await target.guard(invoke_command('admin_delete_webhook', { repoId: projectId, webhookId: hook.id }))
      if (question.isCurrent()) setDeleting(null)
      void reload()
    } catch (failure) {
      setError(command_error_text(failure))
      if (question.isCurrent()) setDeleting(null)
    }
  }

  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center justify-end gap-2">
        <RefreshButton loading={loading} disableWhileLoading onClick={() => void reload()} />
        <Button onClick={() => setCreating(true)}>
          <Plus className="h-4 w-4" /> Add Webhook
        </Button>
      </div>
      {error !== '' && <ErrorBox>{error}</ErrorBox>}
      {loading ? (
        <LoadingRow />
      ) : hooks.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-lg border border-line-subtle bg-surface p-10 text-center">
          <Webhook className="h-10 w-10 text-ink-3" />
          <p className="font-semibold text-ink">No webhooks configured</p>
          <p className="text-sm text-ink-3">Add a webhook to receive notifications for repository events.</p>
        </div>
      ) : (
        <ul aria-label="Webhooks" className="flex flex-col gap-2">
          {hooks.map((hook) => {
            const result = testResult?.id === hook.id ? testResult : null
            return (
              <li key={hook.id} aria-label={hook.name} className="flex items-center gap-3 rounded-lg border border-line-subtle bg-surface px-4 py-3">
                <Switch
                  on={hook.enabled}
                  label={`Enabled ${hook.name}`}
                  title={hook.enabled ? 'Disable' : 'Enable'}
                  disabled={switching.isPending(hook.id)}
                  onToggle={() => void switching.run(hook.id, () => toggle(hook))}
                />
                <div className="flex min-w-0 flex-1 flex-col gap-1">
                  <span className="flex items-center gap-2">
                    <span className="font-medium text-ink">{hook.name}</span>
                    <span className={`rounded px-1.5 py-0.5 text-xs ${TYPE_CHIPS[hook.webhook_type] ?? TYPE_CHIPS.custom}`}>{hook.webhook_type}</span>
                  </span>
                  <span className="truncate font-mono text-xs text-ink-3">{hook.url}</span>
                  <span className="flex flex-wrap gap-1">
                    {hook.events.map((ev) => (
                      <span key={ev} className="rounded bg-subtle px-1.5 py-0.5 text-xs text-ink-2">
                        {ev}
                      </span>
                    ))}
                  </span>
                </div>
                {result && (
                  <span role="status" className={`flex items-center gap-1 text-xs ${result.ok ? 'text-success' : 'text-danger'}`}>
                    {result.ok ? <Check className="h-3.5 w-3.5" /> : <X className="h-3.5 w-3.5" />}
                    <ErrorText text={result.text} />
                  </span>
                )}
                <button
                  type="button"
                  title="Send test"
                  aria-label={`Send test ${hook.name}`}
                  disabled={testing.isPending(hook.id)}
                  onClick={() => void test(hook)}
                  className="rounded p-1 text-ink-3 hover:text-ink disabled:opacity-50"
                >
                  {testing.isPending(hook.id) ? <Spinner /> : <Send className="h-4 w-4" />}
                </button>
                <button type="button" title="Edit" aria-label={`Edit ${hook.name}`} onClick={() => setEditing(hook)} className="rounded p-1 text-ink-3 hover:text-ink">
                  <Pencil className="h-4 w-4" />
                </button>
                <button type="button" title="Delete" aria-label={`Delete ${hook.name}`} onClick={() => setDeleting(hook)} className="rounded p-1 text-ink-3 hover:text-danger">
                  <Trash2 className="h-4 w-4" />
                </button>
              </li>
            )
          })}
        </ul>
      )}
      {creating && (
        <WebhookDialog
          editing={false}
          initial={NEW_WEBHOOK}
          onClose={() => setCreating(false)}
          onSaved={() => {
            if (dialogShown.isCurrent()) setCreating(false)
            void reload()
          }}
          save={(fields) => target.guard(invoke_command('admin_create_webhook', { repoId: projectId, ...fields }))}
        />
      )}
      {editing && (
        <WebhookDialog
          key={editing.id}
          editing
          initial={form_of(editing)}
          onClose={() => setEditing(null)}
          onSaved={() => {
            if (dialogShown.isCurrent()) setEditing(null)
            void reload()
          }}
          save={(fields, enabled) => target.guard(invoke_command('admin_update_webhook', { repoId: projectId, webhookId: editing.id, ...fields, enabled }))}
        />
      )}
      <ConfirmDialog
        isOpen={deleting !== null}
        title="Delete Webhook"
        message={deleting ? `Are you sure you want to delete "${deleting.name}"? This action cannot be undone.` : ''}
        confirmText="Delete"
        destructive
        onConfirm={() => (deleting ? remove(deleting) : undefined)}
        onCancel={() => setDeleting(null)}
      />
    </div>
  )
}
