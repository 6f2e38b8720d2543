// The selected project's commit validation rules: each on or off, with a
// severity and a JSON configuration; the whole set exported to and imported
// from a JSON file, or reset to the server's defaults.
import { ChevronDown, ChevronRight, Download, RotateCcw, Upload } from 'lucide-react'
import { useCallback, useRef } from 'react'
import { Button, COMPACT_INPUT_CLASS, INPUT_CLASS } from '../components/controls'
import { download_json } from '../lib/download'
import { command_error_text } from '../lib/errors'
import { invoke_command } from '../shell/shell_api'
import { ConfirmDialog } from './AdminModal'
import type { ValidationRule } from './records'
import { ErrorLine, LoadingRow, RefreshButton, Switch } from './tab_parts'
import { useLoad } from '../lib/use_load'
import { useTarget, useTargetState } from '../lib/use_target'

export const SEVERITIES: ReadonlyArray<[label: string, value: string]> = [
  ['Error', 'error'],
  ['Warning', 'warning'],
  ['Info', 'info'],
]

export const SEVERITY_COLOURS: Record<string, string> = {
  error: 'text-danger',
  warning: 'text-warning',
  info: 'text-blue-800 dark:text-blue-300',
}

/** "max_file_size" → "Max File Size". */
export function rule_title(key: string): string {
  return key
    .split('_')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ')
}

interface RuleState {
  enabled: boolean
  severity: string
  config: unknown
}

/** The rules file: one member "rules", from rule key to its state. */
export function rules_file(rules: readonly ValidationRule[]): { rules: Record<string, RuleState> } {
  const out: Record<string, RuleState> = {}
  for (const r of rules) out[r.rule_key] = { enabled: r.enabled, severity: r.severity, config: r.config ?? null }
  return { rules: out }
}

const is_object = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

const error_message = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure))

export function ValidationRulesTab({ projectId }: { projectId: number }) {
  // The expanded rule and its text belong to the project: a text written for
  // one project's rule is never saved under another's.
  const target = useTarget(projectId)
  const fetch = useCallback(() => invoke_command('admin_list_rules', { repoId: projectId }), [projectId])
  const { data, setData, loading, error, setError, reload, loadFrom } = useLoad(fetch, { target })
  const [savingKey, setSavingKey] = useTargetState<string | null>(target, null)
  const [expandedKey, setExpandedKey] = useTargetState<string | null>(target, null)
  const [configText, setConfigText] = useTargetState(target, '')
  const [jsonError, setJsonError] = useTargetState(target, '')
  const [confirmReset, setConfirmReset] = useTargetState(target, false)
  const chooser = useRef<HTMLInputElement>(null)
  const rules = data ?? []

  /** Sends the rule's whole state with `change` applied; the reply replaces it in the list. */
  const update = async (rule: ValidationRule, change: Partial<RuleState>) => {
    setSavingKey(rule.rule_key)
    try {
      const reply = await target.guard(
        invoke_command('admin_update_rule', {
          repoId: rule.repository_id,
          ruleKey: rule.rule_key,
          enabled: rule.enabled,
          severity: rule.severity,
          config: rule.config ?? null,
          ...change,
        }),
      )
      setData((list) => list?.map((r) => (r.rule_key === reply.rule_key ? reply : r)))
    } catch (failure) {
      setError(command_error_text(failure))
    } finally {
      setSavingKey(null)
    }
  }

  const toggleExpanded = (rule: ValidationRule) => {
    if (expandedKey === rule.rule_key) {
      setExpandedKey(null)
      return
    }
    setExpandedKey(rule.rule_key)
    setConfigText(JSON.stringify(rule.config ?? {}, null, 2))
    setJsonError('')
  }

  const saveConfig = (rule: ValidationRule) => {
    let config: unknown
    try {
      config = JSON.parse(configText)
    } catch (failure) {
      setJsonError(`Invalid JSON: ${error_message(failure)}`)
      return
    }
    setJsonError('')
    void update(rule, { config })
  }

  // Applies the file's rules in its order; stops at the first failure, so the
  // rules before it stay changed on the server.
  // The file is read for the project shown when it was chosen; once read, its
  // updates run to their end, and what they show is dropped when the project
  // changed meanwhile.
  const importFile = async (file: File) => {
    try {
      const parsed: unknown = JSON.parse(await target.guard(file.text()))
      const entries = is_object(parsed) ? parsed.rules : undefined
      if (!is_object(entries)) {
        setError("Invalid rules file: missing 'rules' object")
        return
      }
      const send = async () => {
        for (const [key, given] of Object.entries(entries)) {
          const rule = rules.find((r) => r.rule_key === key)
          if (!rule) continue
          const g = is_object(given) ? given : {}
          await invoke_command('admin_update_rule', {
            repoId: projectId,
            ruleKey: key,
            // A value of another type in the file is refused by the backend's
            // argument reader, and its text is shown as the import's error.
            enabled: 'enabled' in g ? (g.enabled as boolean) : rule.enabled,
            severity: 'severity' in g ? (g.severity as string) : rule.severity,
            config: 'config' in g ? g.config : (rule.config ?? null),
          })
        }
      }
      await target.guard(send())
      void reload()
    } catch (failure) {
      setError(failure instanceof SyntaxError ? failure.message : command_error_text(failure))
    }
  }

  const reset = () => {
    setConfirmReset(false)
    void loadFrom(() => invoke_command('admin_reset_rules', { repoId: projectId }))
  }

  return (
    <div className="flex flex-col gap-4">
      <ErrorLine text={error} />
      <div className="flex items-center gap-2">
        <RefreshButton loading={loading} onClick={() => void reload()} />
        <span className="flex-1" />
        <Button tone="secondary" className="px-3 py-1.5" onClick={() => download_json('rules.json', rules_file(rules))}>
          <Download className="h-4 w-4" /> Export
        </Button>
        <Button tone="secondary" className="px-3 py-1.5" onClick={() => chooser.current?.click()}>
          <Upload className="h-4 w-4" /> Import
        </Button>
        <input
          ref={chooser}
          type="file"
          accept=".json"
          aria-label="Rules file"
          className="hidden"
          onChange={(e) => {
            const file = e.target.files?.[0]
            e.target.value = ''
            if (file) void importFile(file)
          }}
        />
        <Button className="bg-orange-700 px-3 py-1.5 text-white hover:bg-orange-600" onClick={() => setConfirmReset(true)}>
          <RotateCcw className="h-4 w-4" /> Reset to Defaults
        </Button>
      </div>
      {loading ? (
        <LoadingRow />
      ) : rules.length === 0 ? (
        <p className="p-6 text-center text-sm text-ink-3">No validation rules configured for this repository.</p>
      ) : (
        <ul aria-label="Validation rules" className="flex flex-col gap-2">
          {rules.map((rule) => {
            const open = expandedKey === rule.rule_key
            const busy = savingKey === rule.rule_key
            const title = rule_title(rule.rule_key)
            return (
              <li key={rule.rule_key} aria-label={title} className="rounded-lg border border-line-subtle bg-surface">
                <div className="flex items-center gap-3 px-3 py-2">
                  <button type="button" aria-label={open ? `Collapse ${title}` : `Expand ${title}`} aria-expanded={open} onClick={() => toggleExpanded(rule)} className="text-ink-3 hover:text-ink">
                    {open ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
                  </button>
                  <Switch on={rule.enabled} label={`Enabled ${title}`} disabled={busy} onToggle={() => void update(rule, { enabled: !rule.enabled })} />
                  <div className="flex min-w-0 flex-1 flex-col">
                    <span className="flex items-center gap-2">
                      <span className="font-medium text-ink">{title}</span>
                      <span className={`text-xs font-semibold ${SEVERITY_COLOURS[rule.severity] ?? 'text-ink-3'}`}>{rule.severity.toUpperCase()}</span>
                    </span>
                    <span className="truncate text-xs text-ink-3">{rule.description}</span>
                  </div>
                  <select
                    aria-label={`Severity ${title}`}
                    className={COMPACT_INPUT_CLASS}
                    value={rule.severity}
                    disabled={busy}
                    onChange={(e) => void update(rule, { severity: e.target.value })}
                  >
                    {SEVERITIES.map(([label, value]) => (
                      <option key={value} value={value}>
                        {label}
                      </option>
                    ))}
                  </select>
                </div>
                {open && (
                  <div className="flex flex-col gap-2 border-t border-line-subtle px-3 py-3">
                    <label htmlFor={`config-${rule.rule_key}`} className="text-xs font-medium uppercase tracking-wide text-ink-2">
                      Configuration (JSON)
                    </label>
                    <textarea
                      id={`config-${rule.rule_key}`}
                      rows={5}
                      className={`${INPUT_CLASS} font-mono text-xs`}
                      value={configText}
                      onChange={(e) => {
                        setConfigText(e.target.value)
                        setJsonError('')
                      }}
                    />
                    {jsonError !== '' && (
                      <p role="alert" className="text-xs text-danger">
                        {jsonError}
                      </p>
                    )}
                    <div>
                      <Button className="px-3 py-1.5" disabled={busy} onClick={() => saveConfig(rule)}>
                        {busy ? 'Saving...' : 'Save Config'}
                      </Button>
                    </div>
                  </div>
                )}
              </li>
            )
          })}
        </ul>
      )}
      <ConfirmDialog
        isOpen={confirmReset}
        title="Reset Rules to Defaults"
        message="This will reset all validation rules to their default settings. Custom configurations will be lost."
        confirmText="Reset"
        onConfirm={reset}
        onCancel={() => setConfirmReset(false)}
      />
    </div>
  )
}
