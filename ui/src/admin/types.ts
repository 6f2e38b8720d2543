// The records of the administration commands, as the panel reads them.

export interface AdminRepoInfo {
  id: number
  name: string
  description: string | null
  storage_path: string
  is_active: boolean
  created_at: string
  updated_at: string
}

export interface AdminUserInfo {
  id: number
  username: string
  email: string
  role: string
  is_active: boolean
  created_at: string
  last_login_at: string | null
}

export interface GroupInfo {
  id: number
  name: string
  member_count: number
}

export interface GroupWithMembers {
  id: number
  name: string
  description?: string | null
}

export interface GroupMemberInfo {
  user_id: number
  username: string
  email: string
}

export interface SimpleUserInfo {
  id: number
  username: string
}

export interface AuditEntry {
  id: number | string
  username: string | null
  action: string
  entity_type: string
  entity_id?: string | number | null
  created_at: string
}

export interface PermissionInfo {
  id: number
  user_id: number | null
  username: string | null
  group_id: number | null
  group_name: string | null
  path_pattern: string
  permission_level: string
  priority: number
}

export interface RepoFileInfo {
  path: string
}

export interface TestPermissionResult {
  username: string
  path: string
  effective_permission: string
  source: string
  matched_pattern: string | null
}

export interface ProjectAdminInfo {
  user_id: number
  username: string
  repository_name: string
  granted_by_username: string | null
}

export interface BuildAccessInfo {
  id: number
  user_id: number | null
  username: string | null
  group_id: number | null
  group_name: string | null
  granted_by_username: string | null
}

export interface ServerUpdateCheck {
  current: string
  latest: string
  update_available: boolean
  status: string | null
  check_failed: boolean
}
