// How a page benchmark runs, as bench/bench_run.h says for the programs:
// its smoke run (QUARVELL_BENCH_SMOKE set and not "0") takes tiny sizes and
// one round, still checks every step, prints its figures and judges none,
// so that CI sees it measure in seconds.
//
//   const ROUNDS = option('--rounds', 5, 1)
export const smoke = !['', '0', undefined].includes(process.env.QUARVELL_BENCH_SMOKE)

/** The number after `name` on the command line, else `full` (`tiny` in a smoke run). */
export function option(name, full, tiny = full) {
  const at = process.argv.indexOf(name)
  if (at > 0) return Number(process.argv[at + 1])
  return smoke ? tiny : full
}
