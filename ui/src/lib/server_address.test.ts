import { describe, expect, it } from 'vitest'
import { address_after_typing, compose_server_url, parse_server_address, split_host_port, typed_server_url } from './server_address'

describe('server addresses', () => {
  it.each([
    [' HTTPS://Build-Srv:9443/x ', 'Build-Srv', '9443'],
    ['srv', 'srv', '8443'],
    ['srv:abc', 'srv:abc', '8443'],
    ['http://[::1]:9000', '[::1]', '9000'],
    [undefined, '', '8443'],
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
  ])('compose_server_url(%j, %j) is %s', (host, port, url) => {
    expect(compose_server_url(host, port)).toBe(url)
  })

  it.each([
    ['host', 'srv', { host: 'srv', port: '9000' }],
    ['host', 'https://srv:7000', { host: 'srv', port: '7000' }],
    ['host', 'srv:', { host: 'srv:', port: '9000' }],
    ['port', '70a1', { host: 'old', port: '701' }],
    ['port', '', { host: 'old', port: '' }],
  ] as const)('typing into the %s field %j (shown old:9000) gives %j', (field, typed, next) => {
    expect(address_after_typing({ host: 'old', port: '9000' }, field, typed)).toEqual(next)
  })

  it.each([
    ['nothing typed: the stored text', null, 'https://srv'],
    ['host and port as typed', { host: ' srv ', port: '44209' }, 'https://srv:44209'],
    ['an empty port is 8443', { host: 'srv', port: '' }, 'https://srv:8443'],
    ['a blank host is no address', { host: '  ', port: '9000' }, ''],
  ] as const)('typed_server_url: %s', (_name, typed, url) => {
    expect(typed_server_url('https://srv', typed)).toBe(url)
  })
})
