import palette_sheet from 'tailwindcss/theme.css?raw'
import { describe, expect, it } from 'vitest'
import { role_options, LEVEL_COLOURS } from '../admin/badges'
import { LEVEL_FILL } from '../admin/PermissionEditor'
import { TYPE_CHIPS } from '../admin/WebhooksTab'
import { SEVERITY_COLOURS } from '../admin/ValidationRulesTab'
import { BUTTON_TONES, COUNT_PILL } from '../components/controls'
import sheet from '../index.css?raw'
import { HASHED_LABELS, label_class, PRIORITY_CLASS } from '../production/board'
import { contrast, painted, palette_colours, theme_colours, type Rgb, type ThemeName } from '../test/contrast'
import { LINE_CLASS, PLUGIN_TONES } from '../workspace/EngineTools'
import { badge_colour, CHIPS } from '../workspace/FileListPanel'
import { CHIP_ON, CHIP_OFF } from '../workspace/PendingTree'

// Body text must reach 4.5:1 against what it stands on (WCAG AA), in both themes.
const AA = 4.5
const THEMES: ThemeName[] = ['light', 'dark']
// The style sheets as written: the page's tokens and Tailwind's palette.
const colours = theme_colours(sheet)
const palette = palette_colours(palette_sheet)
const token = (theme: ThemeName, name: string): Rgb => {
  const value = colours[theme].get(name)
  if (value === undefined) throw new Error(`no colour "${name}"`)
  return value
}
// Where text and labels stand: the page, the panels and the raised rows.
const GROUNDS = ['page', 'surface', 'subtle'] as const

/** The ratios below AA of text painted by `classes` on each ground, as "theme/ground classes: ratio". */
function shortfalls(cases: ReadonlyArray<readonly [string, string]>, grounds: readonly string[] = GROUNDS): string[] {
  const short: string[] = []
  for (const theme of THEMES)
    for (const ground of grounds)
      for (const [name, classes] of cases) {
        const { text, background } = painted(classes, theme, colours, palette, token(theme, ground))
        if (text === null) throw new Error(`"${classes}" (${name}) paints no text colour`)
        const ratio = contrast(text, background)
        if (ratio < AA) short.push(`${theme}/${ground} ${name} "${classes}": ${ratio.toFixed(2)}`)
      }
  return short
}

describe('the themes keep every text legible', () => {
  it("the theme's text colours on its grounds and on their own tints", () => {
    const inks = ['ink', 'ink-2', 'ink-3', 'accent', 'success', 'warning', 'danger'].map((t) => [t, `text-${t}`] as const)
    // Notices, banners and badges: a tone's text over the same tone, faint.
    const tinted = ['accent', 'success', 'warning', 'danger'].flatMap((t) => [5, 10, 15].map((a) => [`${t}/${String(a)}`, `bg-${t}/${String(a)} text-${t}`] as const))
    expect(shortfalls([...inks, ...tinted])).toEqual([])
  })

  it('buttons, badges and chips', () => {
    const table = (name: string, classes: Record<string, string>) => Object.entries(classes).map(([k, v]) => [`${name} ${k}`, v] as const)
    const statuses = ['checked out', 'modified', 'deleted', 'locked', 'untracked', 'tracked', 'local']
    const cases = [
      ...table('button', BUTTON_TONES),
      ['count pill', COUNT_PILL] as const,
      ...statuses.map((s) => [`file badge ${s}`, badge_colour(s)] as const),
      ...Object.entries(CHIPS).flatMap(([k, chip]) => [[`chip ${k} on`, chip.on] as const, [`chip ${k} off`, chip.off] as const]),
      ...table('plug-in', PLUGIN_TONES),
      ...table('pending chip on', CHIP_ON),
      ['pending chip off', CHIP_OFF] as const,
      ...role_options.map((r) => [`role ${r.value}`, r.badge] as const),
      ...table('access level', LEVEL_COLOURS),
      ...table('access fill', LEVEL_FILL),
      ...table('webhook', TYPE_CHIPS),
      ...table('rule severity', SEVERITY_COLOURS),
      ...['bug', 'request', 'art', 'code', 'blueprint', 'design', 'qa'].map((l) => [`label ${l}`, label_class(l)] as const),
      ...HASHED_LABELS.map((c, k) => [`label #${String(k)}`, c] as const),
      ...table('priority', PRIORITY_CLASS),
    ]
    expect(shortfalls(cases)).toEqual([])
  })

  it('the build console, dark in both themes', () => {
    expect(shortfalls(Object.entries(LINE_CLASS), ['inset'])).toEqual([])
  })
})
