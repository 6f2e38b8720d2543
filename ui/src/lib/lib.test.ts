import { afterEach, describe, expect, it, vi } from 'vitest'
import { account_color, url_host } from './accounts'
import { command_error_code, command_error_text, credentials_error_text, identity_error_sentence, network_error_sentence, WRONG_CREDENTIALS_TEXT } from './errors'
import { ui_event_bus } from './event_bus'
import { counted, files_count, format_bytes } from './format'
import { is_admin_role, is_super_admin } from './roles'

describe('command_error_text', () => {
  let stop: (() => void) | undefined
  afterEach(() => stop?.())

  it.each([
    { name: 'a text stays as it is', error: 'Command x not found', text: 'Command x not found', expired: false },
    {
      name: 'NOT_AUTHENTICATED reads as an expired session and raises it',
      error: { code: 'NOT_AUTHENTICATED', error: 'Not authenticated' },
      text: 'Session expired',
      expired: true,
    },
    { name: 'the error text', error: { code: 'SERVER_ERROR', error: 'boom' }, text: 'boom', expired: false },
    { name: 'message when error is no text', error: { error: 5, message: 'm' }, text: 'm', expired: false },
    { name: 'an empty object as JSON', error: {}, text: '{}', expired: false },
    { name: 'none', error: undefined, text: 'Unknown error', expired: false },
    { name: 'a number', error: 42, text: 'Unknown error', expired: false },
  ])('$name', ({ error, text, expired }) => {
    const heard = vi.fn()
    stop = ui_event_bus.on('session-expired', heard)
    expect(command_error_text(error)).toBe(text)
    expect(heard).toHaveBeenCalledTimes(expired ? 1 : 0)
  })

  it('gives "Unknown error" for an object that cannot be written as JSON', () => {
    const cyclic: Record<string, unknown> = {}
    cyclic.self = cyclic
    expect(command_error_text(cyclic)).toBe('Unknown error')
  })
})

describe('command_error_code', () => {
  it.each([
    [{ code: 'ACCOUNT_REAUTH_REQUIRED' }, 'ACCOUNT_REAUTH_REQUIRED'],
    [{ code: 7 }, undefined],
    ['NOT_AUTHENTICATED', undefined],
    [null, undefined],
  ])('%j gives %s', (error, code) => {
    expect(command_error_code(error)).toBe(code)
  })
})

describe('credentials_error_text', () => {
  it('reads a refused sign-in as wrong credentials and raises no session expiry', () => {
    const heard = vi.fn()
    const stop = ui_event_bus.on('session-expired', heard)
    expect(credentials_error_text({ code: 'NOT_AUTHENTICATED', error: 'Not authenticated' })).toBe(WRONG_CREDENTIALS_TEXT)
    expect(credentials_error_text({ code: 'NETWORK_ERROR', error: 'refused' })).toBe('refused')
    stop()
    expect(heard).not.toHaveBeenCalled()
  })
})

describe('network_error_sentence', () => {
  const sending = (url: string, causes: string) => `Network error: error sending request for url (${url}): ${causes}`
  it.each([
    {
      name: 'a refused connection',
      text: sending(
        'https://127.0.0.1:1/api/auth/login',
        "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server: Connection refused (os error 111)",
      ),
      sentence: 'The server at 127.0.0.1:1 refused the connection.',
    },
    {
      name: 'a host name nobody knows',
      text: sending('https://nosuch.invalid:8443/api/auth/login', "Couldn't resolve host name: Could not resolve host: nosuch.invalid"),
      sentence: 'The server nosuch.invalid:8443 could not be found.',
    },
    {
      name: 'a connection given up after its time limit',
      text: sending('https://10.1.2.3:8443/api/repositories', 'Timeout was reached: Connection timed out after 10001 milliseconds'),
      sentence: 'The server at 10.1.2.3:8443 did not answer in time.',
    },
    {
      name: 'a connection without a route',
      text: sending('https://[fd00::1]:8443/api/x', "Failed to connect to fd00::1 port 8443 after 3 ms: Couldn't connect to server: No route to host (os error 113)"),
      sentence: 'The server at [fd00::1]:8443 cannot be reached.',
    },
    {
      name: 'a secure connection that failed for another reason than the pin',
      text: sending('https://srv.example:8443/api/auth/login', 'SSL connect error: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to srv.example:8443'),
      sentence: 'A secure connection to the server at srv.example:8443 could not be set up.',
    },
    {
      name: 'a server that hung up',
      text: sending('https://srv.example:8443/api/x', 'Server returned nothing (no headers, no data): Empty reply from server'),
      sentence: 'The server at srv.example:8443 closed the connection without an answer.',
    },
    {
      name: 'a ")" inside the path is not the end of the address',
      text: sending('https://srv.example:8443/api/files/7/content?path=a(1).txt', 'Timeout was reached'),
      sentence: 'The server at srv.example:8443 did not answer in time.',
    },
  ])('$name', ({ text, sentence }) => {
    expect(network_error_sentence(text)).toBe(sentence)
  })

  it.each([
    { name: 'an unknown server', text: sending('https://h:8443/api/auth/login', 'SSL connect error: quarvell-pinning: NO_PIN host=h') },
    {
      name: 'a changed certificate',
      text: sending('https://h:8443/api/x', 'SSL connect error: quarvell-pinning: FINGERPRINT_MISMATCH host=h expected=aa:bb got=cc:dd'),
    },
    { name: "a server's own message", text: 'Server error: Revision not found' },
    { name: 'a body that did not decode', text: 'Network error: error decoding response body: missing field `success` at line 1 column 2' },
    { name: 'a refused address', text: 'Network error: builder error for url (ftp://h:1/x)' },
    { name: 'a failure the sentences do not know', text: sending('https://h:8443/api/x', 'Unknown failure') },
    { name: 'a network text without causes', text: 'Network error: error sending request for url (https://h:8443/api/x)' },
  ])('leaves $name whole', ({ text }) => {
    expect(network_error_sentence(text)).toBeNull()
  })
})

describe('identity_error_sentence', () => {
  const sending = (url: string, causes: string) => `Network error: error sending request for url (${url}): ${causes}`
  it.each([
    {
      name: 'a changed certificate met by any command',
      text: sending('https://srv.example:9443/api/files/3/list', 'server identity changed: … (quarvell-pinning: FINGERPRINT_MISMATCH host=srv.example expected=aa:bb got=cc:dd)'),
      sentence:
        'The identity of the server at srv.example:9443 changed: its certificate is not the one trusted on this machine. Sign out of this account and sign in again to check the new fingerprint with your administrator.',
    },
    {
      name: 'the raw form, from before the one text',
      text: sending('https://[fd00::1]:8443/api/x', 'SSL peer certificate or SSH remote key was not OK: quarvell-pinning: FINGERPRINT_MISMATCH host=fd00::1 expected=aa got=bb'),
      sentence:
        'The identity of the server at [fd00::1]:8443 changed: its certificate is not the one trusted on this machine. Sign out of this account and sign in again to check the new fingerprint with your administrator.',
    },
    {
      name: 'a refusal behind a lead of its own, without a URL',
      text: 'Update failed: upstream: quarvell-pinning: FINGERPRINT_MISMATCH host=srv expected=aa got=bb',
      sentence:
        'The identity of the server at srv changed: its certificate is not the one trusted on this machine. Sign out of this account and sign in again to check the new fingerprint with your administrator.',
    },
    {
      name: 'a server without a pin (both markers: the unknown server)',
      text: sending('https://h:8443/api/x', 'quarvell-pinning: NO_PIN host=h quarvell-pinning: FINGERPRINT_MISMATCH'),
      sentence: 'The server at h:8443 is not trusted on this machine. Sign out of this account and sign in again to check its fingerprint with your administrator.',
    },
    { name: 'a transport failure', text: sending('https://h:8443/api/x', 'Timeout was reached'), sentence: null },
    { name: "a server's own message", text: 'Server error: Revision not found', sentence: null },
  ])('$name', ({ text, sentence }) => {
    expect(identity_error_sentence(text)).toBe(sentence)
  })
})

describe('format_bytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1_310_720, '1.3 MB'],
    [1_572_864, '1.5 MB'],
    [5 * 1024 ** 4, '5 TB'],
    [3 * 1024 ** 5, '3072 TB'],
  ])('%d bytes are %s', (n, text) => {
    expect(format_bytes(n)).toBe(text)
  })
})

describe('files_count', () => {
  it.each([
    [0, '0 files'],
    [1, '1 file'],
    [2, '2 files'],
    [20000, '20,000 files'],
    [1234567, '1,234,567 files'],
  ])('%d → %s', (n, text) => {
    expect(files_count(n)).toBe(text)
  })
})

describe('counted', () => {
  it.each([
    [1, 'entry', 'entries', '1 entry'],
    [0, 'entry', 'entries', '0 entries'],
    [1, 'chunk', 'chunks', '1 chunk'],
    [12345, 'chunk', 'chunks', '12,345 chunks'],
  ])('%d %s/%s → %s', (n, one, many, text) => {
    expect(counted(n, one, many)).toBe(text)
  })
})

describe('account_color', () => {
  it('hashes UTF-16 code units modulo 2^32 into one of six colours', () => {
    // "a": h = 97 → 97 % 6 = 1.
    expect(account_color('a')).toBe('#a78bfa')
    // A long key overflows 32 bits many times; the result stays stable and in the palette.
    const long = 'srv.example.com_8443|' + 'x'.repeat(500)
    expect(account_color(long)).toBe(account_color(long))
    let h = 0
    for (const c of long) h = (h * 31 + c.charCodeAt(0)) % 2 ** 32
    expect(account_color(long)).toBe(['#22d3ee', '#a78bfa', '#f472b6', '#34d399', '#fbbf24', '#60a5fa'][h % 6])
  })

  // Six colours for any number of accounts: two signed-in accounts may share
  // one, on one server as on two.
  it.each([
    ['', '#22d3ee'],
    ['127.0.0.1_8443|demo', '#fbbf24'],
    ['127.0.0.1_8443|artist', '#f472b6'],
    ['127.0.0.1_40002|demo', '#34d399'],
    ['127.0.0.1_40002|artist', '#34d399'],
    ['alpha.studio_8443|ann', '#34d399'],
    ['beta.studio_8443|ann', '#34d399'],
    ['srv_8443|ann', '#fbbf24'],
    ['srv_8443|nna', '#fbbf24'],
    ['build-srv_8443|ann', '#60a5fa'],
    ['build-srv_8443|Ann', '#34d399'],
    ['srv_8443|zo\u00e9', '#34d399'],
    ['srv_8443|\u{1F600}', '#22d3ee'],
  ])('the account %j is marked %s', (key, colour) => {
    expect(account_color(key)).toBe(colour)
  })
})

describe('roles and hosts', () => {
  it.each([
    ['admin', true, true],
    ['project_admin', true, false],
    ['lead', false, false],
    ['', false, false],
  ])('%s: admin role %s, super admin %s', (role, admin, superAdmin) => {
    expect(is_admin_role(role)).toBe(admin)
    expect(is_super_admin(role)).toBe(superAdmin)
  })

  it.each([
    ['https://srv.example:8443', 'srv.example:8443'],
    ['https://srv.example:443/x', 'srv.example'],
    ['not a url', 'not a url'],
  ])('url_host of %s is %s', (url, host) => {
    expect(url_host(url)).toBe(host)
  })
})
