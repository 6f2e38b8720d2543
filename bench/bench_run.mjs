// How a page benchmark runs, as bench/bench_run.h says for the programs:
// its smoke run (QUARVELL_BENCH_SMOKE set and not "0") takes tiny sizes and
// one round, still checks every step, prints its figures and judges none,
// so that CI sees it measure in seconds.
//
//   const ROUNDS = option('--rounds', 5, 1)
//
// Its figures come from every run asked for, each measured whole: `figure`
// gives min / median / max only then, and otherwise fails the benchmark
// (an error, so node ends with status 1) naming what was not measured: a
// run left out, a mark the page never set (a NaN), a wait that gave up.
//
//   const shown = figure('first screen, 1,000 files', rounds.map((r) => r.shown), ROUNDS)
//   console.log(`first screen: ${shown.text}`)     // "812 / 840 / 901 ms"
//
// With QUARVELL_BENCH_MISS=N set, the N-th run given to any figure of the
// benchmark is taken as missed: a benchmark made to miss a run so must fail.
export const smoke = !['', '0', undefined].includes(process.env.QUARVELL_BENCH_SMOKE)

/** The number after `name` on the command line, else `full` (`tiny` in a smoke run). */
export function option(name, full, tiny = full) {
  const at = process.argv.indexOf(name)
  if (at > 0) return Number(process.argv[at + 1])
  return smoke ? tiny : full
}

/** A step or run that failed: the benchmark ends with status 1, naming it, and prints no figure. */
export class BenchmarkFailure extends Error {
  name = 'BenchmarkFailure'
}

/** Fails the benchmark: the run `run` (1-based) of `asked` of `what` was not measured whole. */
export function missed(what, run, asked, why) {
  throw new BenchmarkFailure(`${what}: run ${String(run)} of ${String(asked)} not measured: ${why}`)
}

const missAt = Number(process.env.QUARVELL_BENCH_MISS ?? 0)
let given = 0

/**
 * min / median / max of the `asked` runs of `what` (`values`, one a run, in
 * order), with `text` as "min / median / max unit" of `digits` digits; the
 * benchmark fails unless every run asked for gave a number.
 */
export function figure(what, values, asked, unit = 'ms', digits = 0) {
  if (!Number.isInteger(asked) || asked < 1)
    throw new BenchmarkFailure(`${what}: asked for ${String(asked)} runs; a figure needs at least one`)
  values.forEach((value, k) => {
    given += 1
    if (given === missAt) missed(what, k + 1, asked, 'made to miss by QUARVELL_BENCH_MISS')
    if (typeof value !== 'number' || !Number.isFinite(value))
      missed(what, k + 1, asked, `its value is not a number (${String(value)})`)
  })
  if (values.length !== asked)
    throw new BenchmarkFailure(
      `${what}: ${String(values.length)} of ${String(asked)} runs measured; no figure is given from fewer runs than asked for`,
    )
  const sorted = [...values].sort((a, b) => a - b)
  const n = sorted.length
  const median = n % 2 === 1 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2
  const min = sorted[0]
  const max = sorted[n - 1]
  const text = `${min.toFixed(digits)} / ${median.toFixed(digits)} / ${max.toFixed(digits)}${unit ? ` ${unit}` : ''}`
  return { min, median, max, values, text }
}
