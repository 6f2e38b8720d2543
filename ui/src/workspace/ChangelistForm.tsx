// The small form that names a changelist, for a new one and for a rename.
// While the save that `onSubmit` returns runs, its button is disabled and
// Enter sends nothing: one press, one call.
import { Button, INPUT_CLASS } from '../components/controls'
import { usePending } from '../lib/use_target'

export interface ChangelistFields {
  name: string
  description: string
}

export function ChangelistForm(props: {
  title: string
  nameLabel: string
  namePlaceholder: string
  descriptionLabel: string
  descriptionPlaceholder: string
  submitLabel: string
  submitDisabled?: boolean
  value: ChangelistFields
  onChange: (fields: Partial<ChangelistFields>) => void
  onSubmit: () => void | Promise<unknown>
  onCancel: () => void
}) {
  const { pending, run } = usePending()
  const submit = () => void run(async () => props.onSubmit())
  return (
    <div aria-label={props.title} role="group" className="flex flex-col gap-2 rounded-lg border border-accent/40 bg-surface p-3">
      <h3 className="text-sm font-semibold">{props.title}</h3>
      <input
        autoFocus
        aria-label={props.nameLabel}
        placeholder={props.namePlaceholder}
        value={props.value.name}
        onChange={(e) => props.onChange({ name: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === 'Enter') submit()
          else if (e.key === 'Escape') props.onCancel()
        }}
        className={INPUT_CLASS}
      />
      <textarea
        aria-label={props.descriptionLabel}
        placeholder={props.descriptionPlaceholder}
        value={props.value.description}
        onChange={(e) => props.onChange({ description: e.target.value })}
        className={INPUT_CLASS}
      />
      <div className="flex justify-end gap-2">
        <Button tone="secondary" className="px-3 py-1 text-xs" onClick={props.onCancel}>
          Cancel
        </Button>
        <Button className="px-3 py-1 text-xs" disabled={props.submitDisabled === true || pending} onClick={submit}>
          {props.submitLabel}
        </Button>
      </div>
    </div>
  )
}
