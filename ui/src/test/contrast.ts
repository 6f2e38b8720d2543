// Colours as the browser paints them, for tests of legibility: the theme's
// tokens read from the page's style sheet, Tailwind's palette read from its
// own, the classes of an element resolved to its text and background colour
// in either theme, and the contrast ratio of two colours as WCAG defines it.
export type Rgb = readonly [number, number, number]
export type ThemeName = 'light' | 'dark'

const channel = (c: number) => {
  const s = c / 255
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
}

export function luminance([r, g, b]: Rgb): number {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
}

/** The WCAG contrast ratio, from 1 to 21. */
export function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number]
  return (hi + 0.05) / (lo + 0.05)
}

/** `top` at opacity `alpha` painted over `under`. */
export function over(top: Rgb, alpha: number, under: Rgb): Rgb {
  return [0, 1, 2].map((k) => top[k]! * alpha + under[k]! * (1 - alpha)) as unknown as Rgb
}

/** An OKLCH colour (lightness 0..1) in sRGB, clamped to the gamut as browsers do for the palette. */
export function oklch_to_rgb(l: number, c: number, hDegrees: number): Rgb {
  const h = (hDegrees * Math.PI) / 180
  const a = c * Math.cos(h)
  const b = c * Math.sin(h)
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3
  const linear = [
    4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
    -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
    -0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_,
  ]
  return linear.map((x) => {
    const v = Math.min(1, Math.max(0, x))
    return Math.round((v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055) * 255)
  }) as unknown as Rgb
}

function block(css: string, selector: string): string {
  const start = css.indexOf(`${selector} {`)
  if (start < 0) throw new Error(`no "${selector}" block in the style sheet`)
  return css.slice(start, css.indexOf('}', start))
}

/**
 * The colours of the page's style sheet by their utility name ("page",
 * "ink-3", "accent"), in each theme: the `@theme inline` names mapped to the
 * light (`:root`) and dark (`:root.dark`) token values.
 */
export function theme_colours(css: string): Record<ThemeName, Map<string, Rgb>> {
  const values = (text: string) =>
    new Map([...text.matchAll(/--([\w-]+):\s*(\d+)\s+(\d+)\s+(\d+)\s*;/g)].map((m) => [m[1]!, [Number(m[2]), Number(m[3]), Number(m[4])] as Rgb]))
  const light = values(block(css, ':root'))
  const dark = values(block(css, ':root.dark'))
  const names = [...block(css, '@theme inline').matchAll(/--color-([\w-]+):\s*rgb\(var\(--([\w-]+)\)\)/g)]
  const resolve = (tokens: Map<string, Rgb>) =>
    new Map(
      names.map(([, name, token]) => {
        const value = tokens.get(token!)
        if (value === undefined) throw new Error(`the token --${token!} of "${name!}" has no value`)
        return [name!, value] as const
      }),
    )
  return { light: resolve(light), dark: resolve(dark) }
}

/** Tailwind's palette ("red-400") from its theme style sheet, with white and black. */
export function palette_colours(css: string): Map<string, Rgb> {
  const colours = new Map<string, Rgb>([
    ['white', [255, 255, 255]],
    ['black', [0, 0, 0]],
  ])
  for (const m of css.matchAll(/--color-([a-z]+-\d+):\s*oklch\(([\d.]+)%\s+([\d.]+)\s+([\d.]+)\)/g))
    colours.set(m[1]!, oklch_to_rgb(Number(m[2]) / 100, Number(m[3]), Number(m[4])))
  return colours
}

/** What an element's classes paint, in one theme, over the background `under`. */
export function painted(
  classes: string,
  theme: ThemeName,
  colours: Record<ThemeName, Map<string, Rgb>>,
  palette: Map<string, Rgb>,
  under: Rgb,
): { text: Rgb | null; background: Rgb } {
  const colour = (name: string): Rgb | undefined => {
    const hex = /^\[#([0-9a-f]{6})\]$/i.exec(name)?.[1]
    if (hex !== undefined) return [0, 2, 4].map((k) => parseInt(hex.slice(k, k + 2), 16)) as unknown as Rgb
    return colours[theme].get(name) ?? palette.get(name)
  }
  let ink: { value: Rgb; alpha: number } | null = null
  let background = under
  for (const raw of classes.split(/\s+/)) {
    // Only the resting look: "dark:" applies in the dark theme, other states never.
    const dark = raw.startsWith('dark:')
    if (dark && theme !== 'dark') continue
    const name = dark ? raw.slice(5) : raw
    if (name.includes(':')) continue
    const m = /^(text|bg)-(.+?)(?:\/(\d+))?$/.exec(name)
    if (m === null) continue
    const value = colour(m[2]!)
    if (value === undefined) continue
    const alpha = m[3] === undefined ? 1 : Number(m[3]) / 100
    if (m[1] === 'bg') background = over(value, alpha, under)
    else ink = { value, alpha }
  }
  return { text: ink === null ? null : over(ink.value, ink.alpha, background), background }
}
