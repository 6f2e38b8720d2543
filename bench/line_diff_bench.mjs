// The diff viewer's line diff against GNU diff on the same two files, in the
// same run. Two sizes: files of 20,000 lines, which pass the viewer's bound
// of 4,000,000 cells (the viewer says "too large" and the figure is that
// refusal), and files of 2,000 lines, the largest square diff within the
// bound. The target is the base with about one line in twenty changed,
// removed or added. GNU diff is timed as a process (its start included).
//
//   node bench/line_diff_bench.mjs [--rounds N]
//
// The smoke run (bench_run.mjs): one round.
//
// Prints min/median/max of each, the ratio of the medians and `uptime`.
import { execFileSync, spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { BenchmarkFailure, figure, option } from './bench_run.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const ui = resolve(here, '..', 'ui')
const ROUNDS = option('--rounds', 5, 1)

// The page's module, compiled to JavaScript next to the page's packages so
// that its imports resolve as in the page.
const ts = createRequire(join(ui, 'package.json'))('typescript')
const out = join(ui, 'node_modules', '.bench')
mkdirSync(out, { recursive: true })
const source = readFileSync(join(ui, 'src', 'history', 'line_diff.ts'), 'utf8')
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText
writeFileSync(join(out, 'line_diff.mjs'), js)
const { line_diff } = await import(pathToFileURL(join(out, 'line_diff.mjs')).href)

// A deterministic generator, so that every run diffs the same texts.
function random(seed) {
  let s = seed >>> 0
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32)
}

function texts(lines, seed) {
  const r = random(seed)
  const base = Array.from({ length: lines }, (_, k) => `    value_${k % 97} = compute(${Math.floor(r() * 1e6)}, "${k}"); // step ${k}`)
  const target = []
  for (const line of base) {
    const x = r()
    if (x < 0.02) continue // removed
    if (x < 0.04) target.push(`${line} // edited`)
    else target.push(line)
    if (x > 0.98) target.push(`    added_${Math.floor(r() * 1e6)}();`)
  }
  return [`${base.join('\n')}\n`, `${target.join('\n')}\n`]
}


const dir = mkdtempSync(join(tmpdir(), 'line-diff-bench-'))
try {
  // What the viewer must answer at each size: a refusal past its bound, a
  // table within it (another answer is not the figure this size measures).
  for (const [lines, refused] of [[20_000, true], [2_000, false]]) {
    const [a, b] = texts(lines, lines)
    const fa = join(dir, 'a.txt')
    const fb = join(dir, 'b.txt')
    writeFileSync(fa, a)
    writeFileSync(fb, b)
    const ours = []
    const gnu = []
    let result
    for (let k = 0; k < ROUNDS; k++) {
      const t0 = performance.now()
      result = line_diff(a, b)
      ours.push(performance.now() - t0)
      if ((result === null) !== refused)
        throw new BenchmarkFailure(`${String(lines)} lines: line_diff ${refused ? 'built a table past its bound' : 'refused within its bound'}`)
      const t1 = performance.now()
      const run = spawnSync('diff', [fa, fb])
      gnu.push(performance.now() - t1)
      if (run.status !== 1) throw new Error(`diff exited with ${String(run.status)}`)
    }
    const what = result === null ? 'too large (no table built)' : `${result.length} rows, ${result.filter((l) => l.type !== 'ctx').length} changed`
    const o = figure(`line_diff, ${String(lines)} lines`, ours, ROUNDS, 'ms', 2)
    const g = figure(`GNU diff, ${String(lines)} lines`, gnu, ROUNDS, 'ms', 2)
    console.log(`${lines} lines each (${a.split('\n').length - 1} → ${b.split('\n').length - 1}): line_diff ${what}; min / median / max`)
    console.log(`  line_diff: ${o.text}`)
    console.log(`  GNU diff:  ${g.text}`)
    console.log(`  ratio of medians line_diff / GNU diff: ${(o.median / g.median).toFixed(2)}`)
  }
} finally {
  rmSync(dir, { recursive: true, force: true })
}
console.log(`uptime: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`)
