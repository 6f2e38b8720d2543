import { describe, expect, it } from 'vitest'
import { pinning_kind, previous_fingerprint, report_fingerprint } from './pinning'

describe('pinning refusals', () => {
  it.each([
    ['quarvell-pinning: NO_PIN host=srv', 'first_connect', null],
    ['x: quarvell-pinning: FINGERPRINT_MISMATCH host=srv expected=ab:cd got=ef:01', 'mismatch', 'ab:cd'],
    ['quarvell-pinning: FINGERPRINT_MISMATCH host=srv', 'mismatch', null],
    ['quarvell-pinning: FINGERPRINT_MISMATCH expected=aa:bb quarvell-pinning: NO_PIN', 'first_connect', 'aa:bb'],
    ['connection refused', null, null],
  ])('%j is %s with previous pin %s', (text, kind, previous) => {
    expect(pinning_kind(text)).toBe(kind)
    expect(previous_fingerprint(text)).toBe(previous)
  })

  it.each([
    [{ host: 'h', fingerprint_from_handshake: 'aa', server_reported_fingerprint: 'bb' }, 'aa'],
    [{ host: 'h', fingerprint_from_handshake: '', server_reported_fingerprint: 'bb' }, 'bb'],
    [{ host: 'h', server_reported_fingerprint: null }, ''],
  ])('the fingerprint trusted from %j is %j', (report, fingerprint) => {
    expect(report_fingerprint(report)).toBe(fingerprint)
  })
})
