import { describe, expect, it } from 'vitest'
import { file_entry_factory } from '../test/file_entry'
import { pending_summary } from './pending'
import { TabStore } from './tab_store'

const entry = file_entry_factory({ version: 2, modified: false, file_size: 10 })
const repo = (id: string) => ({ id: 1, name: id, workspace_id: id })

describe('TabStore', () => {
  it("keeps the list a tab holds when it is loaded again with the same entries, so the tab's counts are found again; a changed list replaces it", () => {
    const store = new TabStore()
    store.reset([repo('a'), repo('b')])
    const files = [entry('x'), entry('y', { is_locked: true, status: 'locked' })]
    store.update('a', { files })
    const none = new Set<string>()
    const counts = pending_summary(files, none, none)

    store.update('a', { files: files.map((f) => ({ ...f })), isSyncingServer: false })
    expect(store.tab('a')?.files).toBe(files)
    expect(pending_summary(store.tab('a')?.files ?? [], none, none)).toBe(counts)
    // Another tab with the same entries has its own list.
    const copy = files.map((f) => ({ ...f }))
    store.update('b', { files: copy })
    expect(store.tab('b')?.files).toBe(copy)

    const changed = [entry('x'), entry('y')]
    store.update('a', { files: changed })
    expect(store.tab('a')?.files).toBe(changed)
  })
})
