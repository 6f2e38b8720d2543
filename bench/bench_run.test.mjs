// The page benchmarks' runner (bench/bench_run.mjs): a figure comes from
// every run asked for, each measured whole, or the benchmark ends with
// status 1 and a message naming what was not measured.
import { spawnSync } from 'node:child_process'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'

import { BenchmarkFailure, figure } from './bench_run.mjs'

const here = dirname(fileURLToPath(import.meta.url))

test('a figure of every run gives min, median and max', () => {
  const shown = figure('first screen', [812, 901, 840], 3)
  assert.deepEqual([shown.min, shown.median, shown.max], [812, 840, 901])
  assert.equal(shown.text, '812 / 840 / 901 ms')
  assert.equal(figure('ratio', [1, 2, 4, 3], 4, '', 2).text, '1.00 / 2.50 / 4.00')
})

describe('a figure of runs not all measured fails the benchmark', () => {
  const cases = [
    ['a run left out', () => figure('first screen, 1,000 files', [812, 840], 3), 'first screen, 1,000 files: 2 of 3 runs measured; no figure is given from fewer runs than asked for'],
    ['a mark the page never set', () => figure('board first screen', [400, Number.NaN], 2), 'board first screen: run 2 of 2 not measured: its value is not a number (NaN)'],
    ['a reply that never came', () => figure("the page's share", [undefined], 1), "the page's share: run 1 of 1 not measured: its value is not a number (undefined)"],
    ['no run asked for', () => figure('clicks while streaming', [], 0), 'clicks while streaming: asked for 0 runs; a figure needs at least one'],
  ]
  for (const [name, make, message] of cases)
    test(name, () => assert.throws(make, (failure) => failure instanceof BenchmarkFailure && failure.message === message))
})

// A benchmark process whose second round does not finish (its wait gives up
// and leaves no figure): node ends it with status 1 and the message, and no
// figure is printed.
const benchmark = `
  import { figure, missed } from ${JSON.stringify(join(here, 'bench_run.mjs'))}
  const rounds = []
  for (let round = 1; round <= 3; round++) {
    const answer = await Promise.race([
      round === 2 ? new Promise(() => {}) : Promise.resolve(10 * round),
      new Promise((resolve) => setTimeout(() => resolve(null), 50)),
    ])
    if (answer === null) missed('first screen', round, 3, 'no first row within 50 ms')
    rounds.push(answer)
  }
  console.log('first screen: ' + figure('first screen', rounds, 3).text)
`
const run = (env = {}) =>
  spawnSync(process.execPath, ['--input-type=module', '-e', benchmark], {
    encoding: 'utf8',
    env: { ...process.env, QUARVELL_BENCH_MISS: '', ...env },
  })

test('a benchmark one of whose runs does not finish ends with status 1', () => {
  const ended = run()
  assert.equal(ended.status, 1)
  assert.equal(ended.stdout, '')
  assert.match(ended.stderr, /first screen: run 2 of 3 not measured: no first row within 50 ms/)
})

test('a benchmark made to miss a run by QUARVELL_BENCH_MISS ends with status 1', () => {
  const quick = `
    import { figure } from ${JSON.stringify(join(here, 'bench_run.mjs'))}
    console.log(figure('read', [1, 2], 2).text + ', ' + figure('write', [3, 4], 2).text)
  `
  const ended = spawnSync(process.execPath, ['--input-type=module', '-e', quick], {
    encoding: 'utf8',
    env: { ...process.env, QUARVELL_BENCH_MISS: '3' },
  })
  assert.equal(ended.status, 1)
  assert.equal(ended.stdout, '')
  assert.match(ended.stderr, /write: run 1 of 2 not measured: made to miss by QUARVELL_BENCH_MISS/)
})
