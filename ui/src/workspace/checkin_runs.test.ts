import { describe, expect, it } from 'vitest'
import { CheckinRuns, type RunEnd, type SyncEnd } from './checkin_runs'

const sync_end = (id: string, text: string, kept: string[] = []): SyncEnd => ({
  kind: 'sync',
  id,
  notice: { type: 'success', text },
  kept: { paths: kept, stamps: kept.map((path) => ({ path, stamp: `${text}: ${path}` })) },
  build: false,
})

describe('CheckinRuns: the ends kept for their tabs', () => {
  it('keeps the end of every hidden tab until its tab is shown, however many tabs wait', () => {
    const runs = new CheckinRuns()
    const tabs = Array.from({ length: 12 }, (_, n) => `w${String(n)}`)
    const shown = new Set<string>()
    const taken: RunEnd[] = []
    runs.attach((end) => shown.has(end.id) && taken.push(end) > 0)
    for (const id of tabs) runs.report(sync_end(id, `synced ${id}`))
    runs.report({ id: 'closed', result: { type: 'error', text: 'failed' } })
    for (const id of tabs) {
      shown.add(id)
      runs.deliver()
    }
    expect(taken.map((end) => end.id)).toEqual(tabs)
  })

  it("tells a tab's two sync ends as one: the later notice, and the files either kept", () => {
    const runs = new CheckinRuns()
    runs.report(sync_end('w1', 'first', ['a.umap', 'b.umap']))
    runs.report(sync_end('w1', 'second', ['b.umap', 'c.umap']))
    const taken: RunEnd[] = []
    runs.attach((end) => taken.push(end) > 0)
    expect(taken).toEqual([
      {
        ...sync_end('w1', 'second'),
        kept: {
          paths: ['a.umap', 'b.umap', 'c.umap'],
          stamps: [
            { path: 'a.umap', stamp: 'first: a.umap' },
            { path: 'b.umap', stamp: 'second: b.umap' },
            { path: 'c.umap', stamp: 'second: c.umap' },
          ],
        },
      },
    ])
  })
})
