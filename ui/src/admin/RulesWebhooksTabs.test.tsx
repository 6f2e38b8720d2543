import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { installFakeShell } from '../test/fake-shell'
import { release } from '../test/per_target'
import type { ValidationRule, WebhookInfo } from './records'
import { rule_title, ValidationRulesTab } from './ValidationRulesTab'
import { NEW_WEBHOOK, webhook_fields, WebhooksTab } from './WebhooksTab'

const rule = (rule_key: string, extra: Partial<ValidationRule> = {}): ValidationRule => ({
  rule_key,
  repository_id: 5,
  enabled: true,
  severity: 'warning',
  config: { max_bytes: 1024 },
  description: 'A rule',
  ...extra,
})

const RULES = [rule('max_file_size'), rule('commit_message', { config: null, severity: 'error' })]

function mountRules(rules: ValidationRule[] = RULES) {
  const shell = installFakeShell()
    .reply('admin_list_rules', JSON.stringify(rules))
    .handle('admin_update_rule', (a) => JSON.stringify({ ...rule(String(a.ruleKey)), enabled: a.enabled, severity: a.severity, config: a.config }))
  render(<ValidationRulesTab projectId={5} />)
  const updates = () => shell.calls.filter((c) => c.name === 'admin_update_rule').map((c) => c.args)
  return { shell, updates }
}

function importText(text: string) {
  const input = screen.getByLabelText('Rules file') as HTMLInputElement
  fireEvent.change(input, { target: { files: [new File([text], 'rules.json', { type: 'application/json' })] } })
}

describe('ValidationRulesTab', () => {
  it.each([
    ['max_file_size', 'Max File Size'],
    ['commit_message', 'Commit Message'],
    ['lfs', 'Lfs'],
  ])('titles %s as "%s"', (key, title) => {
    expect(rule_title(key)).toBe(title)
  })

  it('sends the whole rule with one field changed, and puts the reply in its place', async () => {
    const { updates } = mountRules()
    await screen.findByText('Max File Size')
    fireEvent.click(screen.getByRole('switch', { name: 'Enabled Max File Size' }))
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Enabled Max File Size' }).getAttribute('aria-checked')).toBe('false'))
    fireEvent.change(screen.getByLabelText('Severity Commit Message'), { target: { value: 'info' } })
    await screen.findByText('INFO')
    expect(updates()).toEqual([
      { repoId: 5, ruleKey: 'max_file_size', enabled: false, severity: 'warning', config: { max_bytes: 1024 } },
      { repoId: 5, ruleKey: 'commit_message', enabled: true, severity: 'info', config: null },
    ])
  })

  it('refuses a configuration that is not JSON with the parser\'s message, and saves a valid one', async () => {
    const { updates } = mountRules()
    fireEvent.click(await screen.findByRole('button', { name: 'Expand Commit Message' }))
    const text = screen.getByLabelText('Configuration (JSON)') as HTMLTextAreaElement
    expect(text.value).toBe('{}')
    fireEvent.change(text, { target: { value: '{"min": ' } })
    fireEvent.click(screen.getByRole('button', { name: 'Save Config' }))
    const error = screen.getByRole('alert')
    expect(error.textContent).toMatch(/^Invalid JSON: ./)
    expect(updates()).toEqual([])
    fireEvent.change(text, { target: { value: '{"min": 10}' } })
    expect(screen.queryByRole('alert')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Save Config' }))
    await waitFor(() => expect(updates()).toEqual([{ repoId: 5, ruleKey: 'commit_message', enabled: true, severity: 'error', config: { min: 10 } }]))
  })

  it('imports the known rules of a file in order, filling what a member leaves out from the rule, then reloads', async () => {
    const { shell, updates } = mountRules()
    await screen.findByText('Max File Size')
    importText(JSON.stringify({ rules: { unknown_rule: { enabled: false }, commit_message: { enabled: false }, max_file_size: { severity: 'error', config: { max_bytes: 1 } } } }))
    await waitFor(() => expect(shell.names().filter((n) => n === 'admin_list_rules')).toHaveLength(2))
    expect(updates()).toEqual([
      { repoId: 5, ruleKey: 'commit_message', enabled: false, severity: 'error', config: null },
      { repoId: 5, ruleKey: 'max_file_size', enabled: true, severity: 'error', config: { max_bytes: 1 } },
    ])
  })

  it.each([
    { name: 'no "rules"', text: '{"other": {}}', error: "Invalid rules file: missing 'rules' object" },
    { name: '"rules" as a text', text: '{"rules": "all"}', error: "Invalid rules file: missing 'rules' object" },
    { name: 'no JSON at all', text: 'rules?', error: /JSON/ },
  ])('refuses a file with $name and sends nothing', async ({ text, error }) => {
    const { updates } = mountRules()
    await screen.findByText('Max File Size')
    importText(text)
    const alert = await screen.findByRole('alert')
    if (typeof error === 'string') expect(alert.textContent).toBe(error)
    else expect(alert.textContent).toMatch(error)
    expect(updates()).toEqual([])
  })

  it('stops an import at the first failing rule, without a reload', async () => {
    const { shell, updates } = mountRules()
    await screen.findByText('Max File Size')
    shell.fail('admin_update_rule', { code: 'VALIDATION_ERROR', error: 'severity must be error, warning or info' })
    importText(JSON.stringify({ rules: { max_file_size: { severity: 'loud' }, commit_message: { enabled: false } } }))
    expect((await screen.findByRole('alert')).textContent).toBe('severity must be error, warning or info')
    expect(updates()).toHaveLength(1)
    expect(shell.names().filter((n) => n === 'admin_list_rules')).toHaveLength(1)
  })

  it('resets to the defaults after asking, with the list the reset replies', async () => {
    const { shell } = mountRules()
    await screen.findByText('Max File Size')
    shell.reply('admin_reset_rules', JSON.stringify([rule('naming_convention')]))
    fireEvent.click(screen.getByRole('button', { name: /Reset to Defaults/ }))
    const ask = screen.getByRole('dialog', { name: 'Reset Rules to Defaults' })
    expect(within(ask).getByRole('button', { name: 'Reset' }).className).not.toContain('bg-danger')
    fireEvent.click(within(ask).getByRole('button', { name: 'Reset' }))
    await screen.findByText('Naming Convention')
    expect(screen.queryByText('Max File Size')).toBeNull()
    expect(screen.queryByRole('dialog')).toBeNull()
  })
})

const HOOK: WebhookInfo = {
  id: 9,
  name: 'Team chat',
  url: 'https://chat.test/hook',
  webhook_type: 'slack',
  events: ['checkin', 'checkout'],
  enabled: true,
  headers: { 'X-Team': 'a' },
  template: null,
}

function mountHooks(hooks: WebhookInfo[] = [HOOK]) {
  const shell = installFakeShell()
    .reply('admin_list_webhooks', JSON.stringify(hooks))
    .reply('admin_create_webhook', JSON.stringify(HOOK))
    .reply('admin_update_webhook', JSON.stringify(HOOK))
  render(<WebhooksTab projectId={5} />)
  const calls = (name: string) => shell.calls.filter((c) => c.name === name).map((c) => c.args)
  return { shell, calls }
}

describe('WebhooksTab', () => {
  it.each([
    { name: 'blank name', form: { name: ' ', url: 'u' }, out: 'Name and URL are required' },
    { name: 'no event and no URL', form: { name: 'n', url: '', events: [] }, out: 'Name and URL are required' },
    { name: 'no event', form: { name: 'n', url: 'u', events: [] }, out: 'At least one event is required' },
    { name: 'bad headers and template', form: { name: 'n', url: 'u', headers: '{', template: '[' }, out: 'Invalid JSON in headers' },
    { name: 'bad template', form: { name: 'n', url: 'u', template: '{x}' }, out: 'Invalid JSON in template' },
    { name: 'a template of spaces', form: { name: ' n', url: 'u', template: '   ' }, out: { name: ' n', url: 'u', webhookType: 'discord', events: ['checkin'], headers: {}, template: null } },
    { name: 'a template', form: { name: 'n', url: 'u', type: 'custom', template: '{"text":"{{message}}"}' }, out: { name: 'n', url: 'u', webhookType: 'custom', events: ['checkin'], headers: {}, template: { text: '{{message}}' } } },
  ])('form check: $name', ({ form, out }) => {
    expect(webhook_fields({ ...NEW_WEBHOOK, ...form })).toEqual(out)
  })

  it('creates a slack webhook with the events in the order chosen, default headers and no template', async () => {
    const { calls } = mountHooks([])
    await screen.findByText('No webhooks configured')
    fireEvent.click(screen.getByRole('button', { name: /Add Webhook/ }))
    const dialog = screen.getByRole('dialog', { name: 'Create Webhook' })
    fireEvent.change(within(dialog).getByPlaceholderText('My Webhook'), { target: { value: 'Builds' } })
    fireEvent.change(within(dialog).getByLabelText('URL'), { target: { value: 'https://hooks.test/x' } })
    fireEvent.change(within(dialog).getByLabelText('Type'), { target: { value: 'slack' } })
    expect(within(dialog).queryByLabelText('Custom Headers (JSON)')).toBeNull()
    expect(within(dialog).queryByText('Enabled')).toBeNull()
    for (const ev of ['checkin', 'checkout', 'checkin']) fireEvent.click(within(dialog).getByRole('button', { name: ev }))
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create Webhook' }))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(calls('admin_create_webhook')).toEqual([
      { repoId: 5, name: 'Builds', url: 'https://hooks.test/x', webhookType: 'slack', events: ['checkout', 'checkin'], headers: {}, template: null },
    ])
    expect(calls('admin_list_webhooks')).toHaveLength(2)
  })

  it('edits with the form filled from the webhook, sending every field, and keeps the dialog on a refusal', async () => {
    const { shell, calls } = mountHooks()
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Team chat' }))
    const dialog = screen.getByRole('dialog', { name: 'Edit Webhook' })
    fireEvent.change(within(dialog).getByLabelText('Type'), { target: { value: 'custom' } })
    expect((within(dialog).getByLabelText('Custom Headers (JSON)') as HTMLTextAreaElement).value).toBe('{\n  "X-Team": "a"\n}')
    expect((within(dialog).getByLabelText('Custom Template (JSON)') as HTMLTextAreaElement).value).toBe('')
    fireEvent.click(within(dialog).getByRole('switch', { name: 'Enabled' }))
    fireEvent.click(within(dialog).getByRole('button', { name: 'checkin' }))
    fireEvent.click(within(dialog).getByRole('button', { name: 'checkout' }))
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save Changes' }))
    expect(within(dialog).getByRole('alert').textContent).toBe('At least one event is required')
    fireEvent.click(within(dialog).getByRole('button', { name: 'activity_summary' }))
    shell.fail('admin_update_webhook', { code: 'VALIDATION_ERROR', error: 'url must be https' })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save Changes' }))
    expect((await within(dialog).findByRole('alert')).textContent).toBe('url must be https')
    expect(calls('admin_update_webhook')).toEqual([
      { repoId: 5, webhookId: 9, name: 'Team chat', url: 'https://chat.test/hook', webhookType: 'custom', events: ['activity_summary'], headers: { 'X-Team': 'a' }, template: null, enabled: false },
    ])
  })

  it('a save that answers after its dialog was closed leaves the dialog opened since open', async () => {
    const other = { ...HOOK, id: 10, name: 'Other' }
    const { shell } = mountHooks([HOOK, other])
    const gate = shell.hold('admin_update_webhook')
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Team chat' }))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Edit Webhook' })).getByRole('button', { name: 'Save Changes' }))
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Edit Webhook' })).getByRole('button', { name: 'Cancel' }))
    fireEvent.click(screen.getByRole('button', { name: 'Edit Other' }))
    await release(() => gate.resolve(JSON.stringify(HOOK)))
    expect((within(screen.getByRole('dialog', { name: 'Edit Webhook' })).getByPlaceholderText('My Webhook') as HTMLInputElement).value).toBe('Other')
  })

  it('switches a webhook off with its flag alone, and shows a test result on that card only', async () => {
    const other = { ...HOOK, id: 10, name: 'Other' }
    const { shell, calls } = mountHooks([HOOK, other])
    const card = await screen.findByRole('listitem', { name: 'Team chat' })
    fireEvent.click(within(card).getByRole('switch'))
    await waitFor(() => expect(calls('admin_update_webhook')).toEqual([{ repoId: 5, webhookId: 9, enabled: false }]))
    await waitFor(() => expect(calls('admin_list_webhooks')).toHaveLength(2))
    shell.reply('admin_test_webhook', '{"delivered":true}')
    fireEvent.click(within(screen.getByRole('listitem', { name: 'Team chat' })).getByTitle('Send test'))
    expect((await within(screen.getByRole('listitem', { name: 'Team chat' })).findByRole('status')).textContent).toBe('Test sent successfully')
    expect(within(screen.getByRole('listitem', { name: 'Other' })).queryByRole('status')).toBeNull()
  })

  it('deletes after asking; a failure closes the question and shows the error', async () => {
    const { shell, calls } = mountHooks()
    shell.fail('admin_delete_webhook', { code: 'NOT_FOUND', error: 'Webhook not found' })
    fireEvent.click(await screen.findByTitle('Delete'))
    const ask = screen.getByRole('dialog', { name: 'Delete Webhook' })
    expect(ask.textContent).toContain('Are you sure you want to delete "Team chat"? This action cannot be undone.')
    fireEvent.click(within(ask).getByRole('button', { name: 'Delete' }))
    expect((await screen.findByRole('alert')).textContent).toBe('Webhook not found')
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(calls('admin_delete_webhook')).toEqual([{ repoId: 5, webhookId: 9 }])
  })
})
