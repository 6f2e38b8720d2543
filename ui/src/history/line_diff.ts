// The text diff of two revisions: the line diff, its side-by-side pairing,
// the change map's blocks, and the syntax colouring of one line.
import hljs from 'highlight.js/lib/core'
import cpp from 'highlight.js/lib/languages/cpp'
import csharp from 'highlight.js/lib/languages/csharp'
import glsl from 'highlight.js/lib/languages/glsl'
import ini from 'highlight.js/lib/languages/ini'
import json from 'highlight.js/lib/languages/json'
import python from 'highlight.js/lib/languages/python'
import xml from 'highlight.js/lib/languages/xml'

hljs.registerLanguage('cpp', cpp)
hljs.registerLanguage('csharp', csharp)
hljs.registerLanguage('ini', ini)
hljs.registerLanguage('json', json)
hljs.registerLanguage('xml', xml)
hljs.registerLanguage('python', python)
hljs.registerLanguage('glsl', glsl)

/** Above this product of the two line counts the table would pass about 16 MB: no inline diff. */
export const MAX_DIFF_CELLS = 4_000_000

export type DiffType = 'ctx' | 'del' | 'add'

export interface DiffLine {
  type: DiffType
  oldNo?: number
  newNo?: number
  line: string
}

export interface SidePair {
  left: DiffLine | null
  right: DiffLine | null
}

export type RowKind = DiffType | 'mix'

export interface ChangeBlock {
  start: number
  end: number
  type: 'add' | 'del' | 'mix'
}

function lines_of(text: string): string[] {
  return text === '' ? [] : text.split('\n')
}

/**
 * The lines of `base` → `target` along a longest common subsequence; on a tie
 * the deletion comes first. Null when the table would be too large.
 */
export function line_diff(base: string, target: string): DiffLine[] | null {
  const a = lines_of(base)
  const b = lines_of(target)
  const m = a.length
  const n = b.length
  if (m * n > MAX_DIFF_CELLS) return null
  const w = n + 1
  const table = new Int32Array((m + 1) * w)
  for (let i = m - 1; i >= 0; i--) {
    const ai = a[i]
    for (let j = n - 1; j >= 0; j--) {
      const at = i * w + j
      if (ai === b[j]) table[at] = (table[at + w + 1] ?? 0) + 1
      else {
        const down = table[at + w] ?? 0
        const right = table[at + 1] ?? 0
        table[at] = down >= right ? down : right
      }
    }
  }
  const out: DiffLine[] = []
  let i = 0
  let j = 0
  let oldNo = 1
  let newNo = 1
  while (i < m && j < n) {
    const ai = a[i] as string
    const bj = b[j] as string
    if (ai === bj) {
      out.push({ type: 'ctx', oldNo: oldNo++, newNo: newNo++, line: ai })
      i++
      j++
    } else if ((table[(i + 1) * w + j] ?? 0) >= (table[i * w + j + 1] ?? 0)) {
      out.push({ type: 'del', oldNo: oldNo++, line: ai })
      i++
    } else {
      out.push({ type: 'add', newNo: newNo++, line: bj })
      j++
    }
  }
  for (; i < m; i++) out.push({ type: 'del', oldNo: oldNo++, line: a[i] as string })
  for (; j < n; j++) out.push({ type: 'add', newNo: newNo++, line: b[j] as string })
  return out
}

/** Context faces itself; a run of deletions faces the run of additions after it, by position. */
export function pair_side_by_side(lines: readonly DiffLine[]): SidePair[] {
  const pairs: SidePair[] = []
  let k = 0
  while (k < lines.length) {
    const line = lines[k] as DiffLine
    if (line.type === 'ctx') {
      pairs.push({ left: line, right: line })
      k++
      continue
    }
    const dels: DiffLine[] = []
    while (k < lines.length && lines[k]?.type === 'del') dels.push(lines[k++] as DiffLine)
    const adds: DiffLine[] = []
    while (k < lines.length && lines[k]?.type === 'add') adds.push(lines[k++] as DiffLine)
    for (let p = 0; p < Math.max(dels.length, adds.length); p++) pairs.push({ left: dels[p] ?? null, right: adds[p] ?? null })
  }
  return pairs
}

export function pair_kind(pair: SidePair): RowKind {
  const del = pair.left?.type === 'del'
  const add = pair.right?.type === 'add'
  if (del && add) return 'mix'
  if (del) return 'del'
  if (add) return 'add'
  return 'ctx'
}

/** Each maximal run of changed rows, typed by what it holds. */
export function change_blocks(kinds: readonly RowKind[]): ChangeBlock[] {
  const blocks: ChangeBlock[] = []
  let k = 0
  while (k < kinds.length) {
    if (kinds[k] === 'ctx') {
      k++
      continue
    }
    const start = k
    let add = false
    let del = false
    for (; k < kinds.length && kinds[k] !== 'ctx'; k++) {
      if (kinds[k] !== 'del') add = true
      if (kinds[k] !== 'add') del = true
    }
    blocks.push({ start, end: k, type: add && del ? 'mix' : add ? 'add' : 'del' })
  }
  return blocks
}

const LANGUAGES: Record<string, string> = {}
for (const [language, extensions] of Object.entries({
  cpp: ['cpp', 'cc', 'cxx', 'c', 'h', 'hpp', 'hh', 'inl', 'ipp'],
  csharp: ['cs'],
  ini: ['ini', 'cfg', 'conf'],
  json: ['json', 'uproject', 'uplugin'],
  xml: ['xml', 'html', 'htm'],
  python: ['py'],
  glsl: ['usf', 'ush', 'glsl', 'hlsl', 'shader'],
}))
  for (const e of extensions) LANGUAGES[e] = language

/** The colouring language of a path, by the extension of its last segment; null for none. */
export function language_of(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1)
  const extension = name.slice(name.lastIndexOf('.') + 1).toLowerCase()
  return Object.hasOwn(LANGUAGES, extension) ? (LANGUAGES[extension] as string) : null
}

export function escape_html(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

/**
 * One line as HTML: coloured when a language is known, always with the file's
 * own text escaped (the highlighter escapes what it emits; the fallback
 * escapes itself). Lines are coloured one by one.
 */
export function highlight_line(line: string, language: string | null): string {
  if (line === '') return ''
  if (language === null) return escape_html(line)
  try {
    return hljs.highlight(line, { language, ignoreIllegals: true }).value
  } catch {
    return escape_html(line)
  }
}
