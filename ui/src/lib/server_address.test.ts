import { describe, expect, it } from 'vitest'
import {
  address_after_typing,
  compose_server_url,
  parse_server_address,
  settle_server_address,
  shows_whole,
  split_host_port,
  used_server_url,
} from './server_address'

describe('server addresses', () => {
  it.each([
    [' HTTPS://Build-Srv:9443/x ', 'Build-Srv', '9443'],
    ['srv', 'srv', '8443'],
    ['srv:abc', 'srv:abc', '8443'],
    ['http://[::1]:9000', '[::1]', '9000'],
    [undefined, '', '8443'],
    // As the back end keeps them: a server on the scheme's own port is stored without it.
    ['https://srv', 'srv', '443'],
    ['HTTPS://srv/', 'srv', '443'],
    ['https://srv:443', 'srv', '443'],
    ['http://srv', 'srv', '80'],
    ['https://[fd00::1]', '[fd00::1]', '443'],
    ['https://srv:9443', 'srv', '9443'],
    ['https://ann:pw@srv:9443/', 'srv', '9443'],
    // Old forms a host with a path made: the host and port the back end reaches.
    ['https://srv/qv:8443', 'srv', '443'],
    ['https://srv:9443/:8443', 'srv', '9443'],
  ])('parse_server_address(%j) gives %j and %j', (text, host, port) => {
    expect(parse_server_address(text)).toEqual({ host, port })
  })

  it.each([
    ['srv:9443', { host: 'srv', port: '9443' }],
    ['srv:', { host: 'srv:' }],
    ['a:b:12', { host: 'a:b', port: '12' }],
    ['https://srv:9000', { host: 'srv', port: '9000' }],
    [' srv', { host: ' srv' }],
  ])('split_host_port(%j)', (typed, parts) => {
    expect(split_host_port(typed)).toEqual(parts)
  })

  it.each([
    [' srv ', '', 'https://srv:8443'],
    ['srv', ' 9443 ', 'https://srv:9443'],
    ['srv', '443', 'https://srv'],
  ])('compose_server_url(%j, %j) is %s', (host, port, url) => {
    expect(compose_server_url(host, port)).toBe(url)
  })

  it.each([
    // Key by key the host stays as typed: a ":" and the digits after it are no port until the field is left.
    ['host', 'srv', false, { host: 'srv', port: '9000' }],
    ['host', 'srv:9', false, { host: 'srv:9', port: '9000' }],
    ['host', 'srv:9443', false, { host: 'srv:9443', port: '9000' }],
    ['host', 'srv:', false, { host: 'srv:', port: '9000' }],
    // Pasted whole, it is taken apart at once.
    ['host', 'https://srv:7000', true, { host: 'srv', port: '7000' }],
    ['host', 'https://srv:9443/', true, { host: 'srv', port: '9443' }],
    ['host', 'srv/qv', true, { host: 'srv/qv', port: '9000' }],
    ['port', '70a1', false, { host: 'old', port: '701' }],
    ['port', '', false, { host: 'old', port: '' }],
  ] as const)('an edit of the %s field to %j (pasted: %s; shown old:9000) gives %j', (field, typed, pasted, next) => {
    expect(address_after_typing({ host: 'old', port: '9000' }, field, typed, pasted)).toEqual(next)
  })

  it.each([
    { host: 'srv:9443', port: '8443', settled: { host: 'srv', port: '9443' } },
    { host: ' https://srv:9443/ ', port: '8443', settled: { host: 'srv', port: '9443' } },
    { host: 'HTTP://srv', port: '9000', settled: { host: 'srv', port: '9000' } },
    { host: 'https://ann@srv', port: '', settled: { host: 'srv', port: '' } },
    { host: 'srv:', port: '9000', settled: { host: 'srv', port: '9000' } },
    { host: '[fd00::1]:9443', port: '', settled: { host: '[fd00::1]', port: '9443' } },
    { host: '[fd00::1]', port: '9443', settled: { host: '[fd00::1]', port: '9443' } },
    { host: '', port: '8443', settled: { host: '', port: '8443' } },
    { host: 'srv/qv', port: '8443', refusal: 'A server address holds no path: keep "srv" and remove "/qv".' },
    { host: 'https://srv:9443/x?y', port: '8443', refusal: 'A server address holds no path: keep "srv" and remove "/x?y".' },
    { host: 'ftp://srv', port: '8443', refusal: 'The server is reached over HTTPS: type its name or address without "ftp://".' },
    { host: 'my srv', port: '8443', refusal: 'A server name or address holds no blanks.' },
    { host: 'srv:abc', port: '8443', refusal: '"abc" is no port: a port is a number from 1 to 65535.' },
    { host: 'fd00::1', port: '8443', refusal: 'An IPv6 address goes in brackets: [fd00::1].' },
    { host: 'srv', port: '0', refusal: 'Port 0 does not exist: a port is a number from 1 to 65535.' },
    { host: 'srv:70000', port: '', refusal: 'Port 70000 does not exist: a port is a number from 1 to 65535.' },
  ])('the host field $host with port $port, settled', ({ host, port, settled, refusal }) => {
    expect(settle_server_address({ host, port })).toEqual(settled ? { ok: true, address: settled } : { ok: false, refusal })
  })

  it.each([
    ['https://srv', true],
    ['https://srv:9443/', true],
    ['http://srv:9443', false],
    ['https://srv/api', false],
    ['https://ann@srv', false],
    ['srv', false],
  ])('shows_whole(%j) is %s', (stored, whole) => {
    expect(shows_whole(stored)).toBe(whole)
  })

  it.each([
    ['nothing typed: the stored text, which the fields show whole', 'https://srv', null, false, 'https://srv'],
    ['nothing typed, a stored path the fields cannot show: what they show', 'https://srv:9443/api', null, false, 'https://srv:9443'],
    ['nothing typed, a form that only stores it: as it came', 'http://srv/api', null, true, 'http://srv/api'],
    ['host and port as typed', 'https://srv', { host: ' srv ', port: '44209' }, false, 'https://srv:44209'],
    ['a host typed with its port', 'https://srv', { host: 'other:7000', port: '443' }, false, 'https://other:7000'],
    ['an empty port is 8443', 'https://srv', { host: 'srv', port: '' }, false, 'https://srv:8443'],
    ['443 shown is 443 sent, in the form the back end keeps', '', { host: 'srv', port: '443' }, false, 'https://srv'],
    ['a blank host is no address', 'https://srv', { host: '  ', port: '9000' }, false, ''],
  ] as const)('used_server_url: %s', (_name, stored, typed, keepStored, url) => {
    const used = used_server_url(stored, typed, keepStored)
    expect(used.ok && used.url).toBe(url)
  })

  it('used_server_url: a host with a path is refused, not sent', () => {
    expect(used_server_url('', { host: 'srv/qv', port: '' })).toEqual({ ok: false, refusal: 'A server address holds no path: keep "srv" and remove "/qv".' })
  })
})
