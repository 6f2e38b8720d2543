// The small form that names a changelist, for a new one and for a rename.
import { Button, INPUT_CLASS } from '../components/controls'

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
  onSubmit: () => void
  onCancel: () => void
}) {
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
          if (e.key === 'Enter') props.onSubmit()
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
        <Button className="px-3 py-1 text-xs" disabled={props.submitDisabled} onClick={props.onSubmit}>
          {props.submitLabel}
        </Button>
      </div>
    </div>
  )
}
