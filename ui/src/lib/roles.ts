// The roles the page knows, and what each may see.

export const ROLES = ['admin', 'project_admin', 'lead', 'artist', 'programmer', 'qa', 'user', 'viewer', 'playtester'] as const

export function is_admin_role(role: string | null | undefined): boolean {
  return role === 'admin' || role === 'project_admin'
}

export function is_super_admin(role: string | null | undefined): boolean {
  return role === 'admin'
}

/** A playtester is offered the games screen only. */
export function is_playtester(role: string | null | undefined): boolean {
  return role === 'playtester'
}

/** The user as `get_current_user` returns it (the fields the page reads). */
export interface CurrentUser {
  id?: string | number
  username: string
  display_name?: string | null
  role?: string | null
  must_change_password?: boolean
}
