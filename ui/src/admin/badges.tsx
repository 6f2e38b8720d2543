// The small coloured labels of the panel: a user's role and an access level.

const GREY = 'bg-neutral-500/15 text-ink-2'

export const role_options: ReadonlyArray<{ value: string; label: string; badge: string }> = [
  { value: 'admin', label: 'Super Admin', badge: 'bg-purple-500/15 text-purple-800 dark:text-purple-400' },
  { value: 'project_admin', label: 'Project Admin', badge: 'bg-violet-500/15 text-violet-800 dark:text-violet-400' },
  { value: 'lead', label: 'Lead', badge: 'bg-indigo-500/15 text-indigo-800 dark:text-indigo-400' },
  { value: 'artist', label: 'Artist', badge: 'bg-pink-500/15 text-pink-800 dark:text-pink-400' },
  { value: 'programmer', label: 'Programmer', badge: 'bg-green-500/15 text-green-800 dark:text-green-500' },
  { value: 'qa', label: 'QA', badge: 'bg-orange-500/15 text-orange-800 dark:text-orange-400' },
  { value: 'user', label: 'User', badge: 'bg-blue-500/15 text-blue-800 dark:text-blue-400' },
  { value: 'viewer', label: 'Viewer', badge: GREY },
  { value: 'playtester', label: 'Playtester', badge: 'bg-teal-500/15 text-teal-800 dark:text-teal-400' },
]

const PILL = 'inline-flex items-center rounded-full px-2 py-0.5 text-xs font-medium'

export function RoleBadge({ role }: { role: string }) {
  const known = role_options.find((r) => r.value === role)
  return <span className={`${PILL} ${known?.badge ?? GREY}`}>{known?.label ?? role}</span>
}

export const LEVEL_COLOURS: Record<string, string> = {
  write: 'bg-success/15 text-success',
  read: 'bg-warning/15 text-warning',
  none: 'bg-danger/15 text-danger',
}

export function PermissionLevelBadge({ level }: { level: string }) {
  return <span className={`${PILL} ${LEVEL_COLOURS[level] ?? LEVEL_COLOURS.read}`}>{level}</span>
}
