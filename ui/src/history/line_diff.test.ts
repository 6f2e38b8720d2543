import { describe, expect, it } from 'vitest'
import { change_blocks, highlight_line, language_of, line_diff, pair_kind, pair_side_by_side, type DiffLine } from './line_diff'

// One compact line per diff row: " a" context, "-a" deletion, "+a" addition, with the numbers.
const show = (lines: DiffLine[] | null) =>
  lines === null ? null : lines.map((l) => `${l.type === 'ctx' ? ' ' : l.type === 'del' ? '-' : '+'}${l.oldNo ?? '_'}:${l.newNo ?? '_'}:${l.line}`)

describe('line_diff', () => {
  it.each([
    ['two empty texts', '', '', []],
    ['from the empty initial state every line is added, numbered only on the new side', '', 'a\nb', ['+_:1:a', '+_:2:b']],
    ['to the empty text every line is deleted', 'a\nb', '', ['-1:_:a', '-2:_:b']],
    ['identical texts are context only', 'x\ny', 'x\ny', [' 1:1:x', ' 2:2:y']],
    ['a tie takes the deletion first', 'a', 'b', ['-1:_:a', '+_:1:b']],
    ['a replaced middle line', 'a\nb\nc', 'a\nB\nc', [' 1:1:a', '-2:_:b', '+_:2:B', ' 3:3:c']],
    ['an insertion keeps both numberings apart', 'a\nc', 'a\nb\nc', [' 1:1:a', '+_:2:b', ' 2:3:c']],
    // A final line break gives a last, empty line; a text without one lacks it.
    ['a newline added at the end', 'a', 'a\n', [' 1:1:a', '+_:2:']],
    ['a last line without newline changed', 'a\nb\n', 'a\nb', [' 1:1:a', ' 2:2:b', '-3:_:']],
    // Only "\n" splits: a CR stays on its line, so CRLF against LF differs on every line.
    ['CRLF against LF', 'a\r\nb', 'a\nb', ['-1:_:a\r', '+_:1:a', ' 2:2:b']],
    ['CRLF on both sides matches', 'a\r\nb\r\n', 'a\r\nc\r\n', [' 1:1:a\r', '-2:_:b\r', '+_:2:c\r', ' 3:3:']],
  ])('%s', (_name, base, target, expected) => {
    expect(show(line_diff(base, target))).toEqual(expected)
  })

  it('gives none above 4,000,000 cells and a diff at exactly the limit', () => {
    const lines = (n: number, tag: string) => Array.from({ length: n }, (_, k) => `${tag}${k}`).join('\n')
    expect(line_diff(lines(2001, 'a'), lines(2000, 'a'))).toBeNull() // 4,002,000 cells
    const atLimit = line_diff(lines(2000, 'a'), lines(2000, 'b')) // 4,000,000 cells
    expect(atLimit).not.toBeNull()
    expect(atLimit?.length).toBe(4000)
    // One side empty is never too large, however long the other.
    expect(line_diff('', lines(50_000, 'a'))?.length).toBe(50_000)
  })
})

describe('pair_side_by_side', () => {
  const pairs = (base: string, target: string) =>
    pair_side_by_side(line_diff(base, target) ?? []).map((p) => `${p.left?.line ?? '·'}|${p.right?.line ?? '·'}`)

  it.each([
    ['context faces itself', 'a\nb', 'a\nb', ['a|a', 'b|b']],
    ['deletions face the additions after them by position', 'k\na\nb\nk2', 'k\nA\nB\nk2', ['k|k', 'a|A', 'b|B', 'k2|k2']],
    ['the longer deletion run faces blanks', 'a\nb\nc', 'X', ['a|X', 'b|·', 'c|·']],
    ['the longer addition run faces blanks', 'a', 'X\nY\nZ', ['a|X', '·|Y', '·|Z']],
    ['additions without deletions', 'a', 'a\nb', ['a|a', '·|b']],
  ])('%s', (_name, base, target, expected) => {
    expect(pairs(base, target)).toEqual(expected)
  })

  it('gives the change map its row kinds and blocks', () => {
    const split = pair_side_by_side(line_diff('k\na\nb\nk\nd\nk', 'k\nA\nk\nk\nn') ?? [])
    const kinds = split.map(pair_kind)
    expect(kinds).toEqual(['ctx', 'mix', 'del', 'ctx', 'del', 'ctx', 'add'])
    expect(change_blocks(kinds)).toEqual([
      { start: 1, end: 3, type: 'mix' },
      { start: 4, end: 5, type: 'del' },
      { start: 6, end: 7, type: 'add' },
    ])
    // The unified rows of the same diff: an adjacent deletion and addition make one mixed block.
    expect(change_blocks(['ctx', 'del', 'add', 'ctx', 'add', 'add'])).toEqual([
      { start: 1, end: 3, type: 'mix' },
      { start: 4, end: 6, type: 'add' },
    ])
    expect(change_blocks(['ctx', 'ctx'])).toEqual([])
  })
})

describe('colouring', () => {
  it.each([
    ['Source/Game/Actor.CPP', 'cpp'],
    ['a/b.inl', 'cpp'],
    ['Game.uproject', 'json'],
    ['Shaders/Post.usf', 'glsl'],
    ['Config/DefaultGame.ini', 'ini'],
    ['tool.py', 'python'],
    ['Script.cs', 'csharp'],
    ['page.htm', 'xml'],
    ['Makefile', null],
    ['dir.cpp/readme', null],
    ['notes.txt', null],
    ['constructor', null],
  ])('%s → %s', (path, language) => {
    expect(language_of(path)).toBe(language)
  })

  it.each([null, 'xml', 'cpp', 'python', 'json', 'ini', 'glsl', 'csharp'])('keeps markup in a file as text (%s)', (language) => {
    for (const line of ['<script>alert(1)</script>', '<img src=x onerror="alert(1)">', '"<b>" & co']) {
      const html = highlight_line(line, language)
      const box = document.createElement('div')
      box.innerHTML = html
      expect(box.querySelector('script, img, b')).toBeNull()
      expect(box.textContent).toBe(line)
    }
  })

  it('colours a known language and leaves the empty line empty', () => {
    expect(highlight_line('int x = 0;', 'cpp')).toContain('hljs-')
    expect(highlight_line('', 'cpp')).toBe('')
    expect(highlight_line('a < b', null)).toBe('a &lt; b')
  })
})
