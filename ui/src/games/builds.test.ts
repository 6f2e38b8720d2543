import { describe, expect, it } from 'vitest'
import { build_age, build_subfolder, download_percent, machine_platform, matches_filter, sanitize_name_part } from './builds'

describe('machine_platform', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15', 'Win64'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15', 'Mac'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Linux'],
    // "win" is tested first, so a text naming both gives Win64 ("darwin" holds "win" too).
    ['Mozilla/5.0 (Macintosh; Darwin) AppleWebKit', 'Win64'],
    ['SomeBrowser/1.0', 'Win64'],
  ])('%s gives %s', (ua, platform) => expect(machine_platform(ua)).toBe(platform))
})

describe('the download subfolder', () => {
  it.each([
    ['My Game!', '1.2/beta', 'Development', 'My_Game v1.2_beta Development'],
    ['!!!', '0.1', 'Shipping', 'build v0.1 Shipping'],
    ['__a  --  b__', '..', 'Shipping', 'a_b v.. Shipping'],
    ['Ünïcode Gàme', '', 'DebugGame', 'n_code_G_me vbuild DebugGame'],
  ])('%j v%j %j is %j', (name, version, config, folder) => expect(build_subfolder(name, version, config)).toBe(folder))

  it('cuts each sanitised part to 120 characters', () => {
    expect(sanitize_name_part('x'.repeat(130))).toBe('x'.repeat(120))
    expect(sanitize_name_part(`${'y'.repeat(119)}!z`)).toBe(`${'y'.repeat(119)}_`)
  })
})

describe('build_age', () => {
  const now = Date.parse('2026-05-10T12:00:00Z')
  it.each([
    ['2026-05-10T11:59:55Z', '0m ago'],
    ['2026-05-10T11:01:00Z', '59m ago'],
    ['2026-05-10T11:00:00Z', '1h ago'],
    ['2026-05-09T12:00:01Z', '23h ago'],
  ])('%s reads %s', (at, text) => expect(build_age(at, now)).toBe(text))

  it('gives the local date from a day on', () => {
    expect(build_age('2026-05-09T12:00:00Z', now)).toBe(new Date('2026-05-09T12:00:00Z').toLocaleDateString())
  })
})

describe('download_percent', () => {
  it.each([
    [null, null],
    [{ bytes_processed: 0, total_bytes: 0 }, null],
    [{ bytes_processed: 999, total_bytes: 1000 }, 99],
    [{ bytes_processed: 1500, total_bytes: 1000 }, 100],
  ])('%j gives %j', (progress, percent) => expect(download_percent(progress)).toBe(percent))
})

it('the file filter is trimmed and ignores letter case', () => {
  expect(matches_filter('Content/Paks/Game.pak', ' PAK ')).toBe(true)
  expect(matches_filter('Game.exe', '   ')).toBe(true)
  expect(matches_filter('Game.exe', 'pak')).toBe(false)
})
