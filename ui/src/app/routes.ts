// Where each role may go. Screens of later work register here with their path.
import { is_admin_role, is_playtester } from '../lib/roles'

export const ROUTES = {
  workspace: '/workspace',
  production: '/production',
  admin: '/admin',
  games: '/games',
  settings: '/settings',
} as const

/** Where a freshly signed-in user lands. */
export function start_route(role: string | null | undefined): string {
  return is_playtester(role) ? ROUTES.games : ROUTES.workspace
}

/**
 * Where `path` sends a user of `role` instead, or null when it is shown as it
 * is. `role` is null while it is unknown: nothing is redirected then, except
 * "/" to the start route.
 */
export function route_redirect(path: string, role: string | null | undefined): string | null {
  if (path === '/' || path === '') return start_route(role)
  if (role === null || role === undefined) return null
  const under = (base: string) => path === base || path.startsWith(`${base}/`)
  if (is_playtester(role) && (under(ROUTES.workspace) || under(ROUTES.production))) return ROUTES.games
  return null
}

/** The frame sends every role but the two administrator roles away from "/admin". */
export function admin_redirect(path: string, role: string): string | null {
  if (is_admin_role(role) || !path.startsWith(ROUTES.admin)) return null
  return start_route(role)
}

export type NavIcon = 'workspace' | 'production' | 'admin' | 'games' | 'settings'

export interface NavEntry {
  label: string
  path: string
  icon: NavIcon
}

/** The side bar's entries for `role`; an empty role gets the list of an ordinary one. */
export function navigation_entries(role: string): NavEntry[] {
  if (is_playtester(role)) return [{ label: 'Games', path: ROUTES.games, icon: 'games' }]
  const entries: NavEntry[] = [
    { label: 'Workspace', path: ROUTES.workspace, icon: 'workspace' },
    { label: 'Production', path: ROUTES.production, icon: 'production' },
  ]
  if (is_admin_role(role)) entries.push({ label: 'Admin', path: ROUTES.admin, icon: 'admin' })
  entries.push({ label: 'Games', path: ROUTES.games, icon: 'games' })
  entries.push({ label: 'Settings', path: ROUTES.settings, icon: 'settings' })
  return entries
}
