// A small task board for the production screens' tests.
import type { BoardInfo, TaskCardInfo, TaskColumnInfo } from '../production/types'

export function column(id: number, name: string, position: number, extra: Partial<TaskColumnInfo> = {}): TaskColumnInfo {
  return { id, name, position, is_review_target: false, is_done: false, ...extra }
}

export function card(id: number, column_id: number, title: string, extra: Partial<TaskCardInfo> = {}): TaskCardInfo {
  return {
    id,
    column_id,
    title,
    description: '',
    priority: 'normal',
    labels: [],
    due_date: null,
    origin: 'board',
    assignees: [],
    asset_links: [],
    commit_links: [],
    comment_count: 0,
    cover_attachment_id: null,
    ...extra,
  }
}

export function sample_board(): BoardInfo {
  return {
    // Out of order on purpose: the board shows them by position.
    columns: [column(3, 'Done', 2, { is_done: true }), column(1, 'To do', 0), column(2, 'Doing', 1, { is_review_target: true })],
    tasks: [
      card(10, 1, 'Fix level lighting', { priority: 'urgent', labels: ['Bug', 'art'], assignees: [{ id: 7, username: 'ann' }] }),
      card(11, 1, 'Rig the hero', { labels: ['anim'] }),
      card(12, 2, 'Write the shader', { assignees: [{ id: 8, username: 'bob' }] }),
    ],
  }
}
