// The task board's records as the backend writes them to the page.

export interface TaskUser {
  id: number
  username: string
}

export interface TaskColumnInfo {
  id: number
  name: string
  position: number
  is_review_target: boolean
  is_done: boolean
}

export interface TaskCardInfo {
  id: number
  column_id: number
  title: string
  description: string
  priority: string
  labels: string[]
  due_date: string | null
  origin?: string
  assignees: TaskUser[]
  asset_links: string[]
  commit_links: string[]
  comment_count: number
  cover_attachment_id: number | null
}

export interface BoardInfo {
  columns: TaskColumnInfo[]
  tasks: TaskCardInfo[]
}

export interface TaskCommentInfo {
  id: number
  author_name: string
  body: string
  created_at?: string
}

export interface AttachmentInfo {
  id: number
  filename: string
  mime: string
  is_cover: boolean
}

export interface RepositoryInfo {
  id: number
  name: string
}
