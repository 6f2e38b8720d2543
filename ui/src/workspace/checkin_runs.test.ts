import { describe, expect, it } from 'vitest'
import { CheckinRuns, RunCalledOff, type RunEnd, type SyncEnd, type TabClose } from './checkin_runs'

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

describe("CheckinRuns: a tab's runs and its close", () => {
  type Step = 'agree' | 'close' | 'cancel' | 'done'
  it.each<{ name: string; before: Step[]; enter?: 'before' | 'after agree'; after: Step[]; sent: boolean | string; asked: string[] }>([
    { name: 'a close answered no', before: [], after: ['cancel'], sent: true, asked: ['sync', 'restore-look'] },
    { name: 'a close agreed, then cancelled', before: ['agree'], after: ['cancel'], sent: true, asked: ['sync'] },
    { name: 'a close agreed and gone ahead', before: ['agree', 'close'], after: ['done'], sent: 'closed', asked: ['sync'] },
    { name: 'a deletion that failed, its close cancelled', before: ['agree', 'close'], after: ['cancel'], sent: 'deletion failed', asked: ['sync'] },
    { name: 'a close agreed before the run began, then cancelled', before: ['agree'], enter: 'after agree', after: ['cancel'], sent: true, asked: ['sync'] },
    { name: 'a close agreed before the run began, gone ahead', before: ['agree'], enter: 'after agree', after: ['close', 'done'], sent: 'closed', asked: ['sync'] },
  ])('a look that answers while its tab\'s close is under way sends nothing until it is decided: $name', async ({ before, enter, after, sent, asked }) => {
    const runs = new CheckinRuns()
    // A sync under way in the back end beside it: the close never holds or calls it off.
    const syncing = runs.enter('w1', 'sync-look')
    await syncing.send('sync', () => Promise.resolve())
    runs.enter('w2', 'restore-look')
    const close = runs.closing('w1') as TabClose
    const steps = { agree: close.agree, close: close.close, cancel: close.cancel, done: close.done }
    const entered = () => runs.enter('w1', 'restore-look')
    let run = enter === undefined ? entered() : null
    for (const step of before) steps[step]()
    run ??= entered()
    let fetched = false
    const restore = run.send('restore', () => Promise.resolve((fetched = true)))
    await Promise.resolve()
    // Nothing sent while the close is under way, and what it called off is not asked about again.
    expect(fetched).toBe(false)
    expect(runs.stages('w1')).toEqual(asked)
    for (const step of after) steps[step]()
    const outcome = await restore.then(
      () => true,
      (failure: unknown) => (failure instanceof RunCalledOff ? failure.why : String(failure)),
    )
    expect(outcome).toBe(sent)
    expect(fetched).toBe(sent === true)
    expect(runs.stages('w2')).toEqual(['restore-look'])
  })
})
