import { describe, expect, it } from 'vitest'
import bridge_source from '../../../src/platform/bridge_script.cpp?raw'

interface Bridge {
  invoke_command: (name: string, args: string) => Promise<unknown>
}

// The script the shells inject, run against a window of its own whose fetch
// answers every call with `envelope`, in pieces of `piece` bytes, saying the
// length `declared` (its true length, as the browser shell sends it, unless told).
function bridge_answering(envelope: string, { piece = 1 << 20, declared }: { piece?: number; declared?: number } = {}): Bridge {
  const script = /R"JS\(([\s\S]*?)\)JS"/.exec(bridge_source)?.[1]
  if (script === undefined) throw new Error('the bridge script was not found in bridge_script.cpp')
  const bytes = new TextEncoder().encode(envelope)
  const page: { __QUARVELL__?: Bridge } = {}
  const body = () =>
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (let at = 0; at < bytes.length; at += piece) controller.enqueue(bytes.slice(at, at + piece))
        controller.close()
      },
    })
  const fetch = () =>
    Promise.resolve(
      new Response(body(), { headers: { 'Content-Length': String(declared ?? bytes.length), 'Content-Type': 'application/json' } }),
    )
  const document = { addEventListener: () => undefined }
  new Function('window', 'document', 'fetch', script)(page, document, fetch)
  if (page.__QUARVELL__ === undefined) throw new Error('the bridge script set up no bridge')
  return page.__QUARVELL__
}

const MARK = '"\\u0000rows"'
const tables = (text: string) => text.replaceAll('M', MARK)

describe('the bridge script', () => {
  it.each([
    {
      what: 'a list of records',
      value: tables('[M,["path","size","tags"],2,["a.uasset","b.uasset"],[1,null],[[],["x"]]]'),
      expected: [
        { path: 'a.uasset', size: 1, tags: [] },
        { path: 'b.uasset', size: null, tags: ['x'] },
      ],
    },
    {
      what: 'columns of one value for every row',
      value: tables('[M,["path","state","lock"],3,["a","b","c"],["synced"],[null]]'),
      expected: [
        { path: 'a', state: 'synced', lock: null },
        { path: 'b', state: 'synced', lock: null },
        { path: 'c', state: 'synced', lock: null },
      ],
    },
    {
      what: 'tables inside tables, objects and lists',
      value: tables('{"tasks":[M,["id","who"],2,[1,2],[[M,["n"],2,["a","b"]],[]]],"more":[{"k":[M,["z"],2,[0,1]]}]}'),
      expected: {
        tasks: [
          { id: 1, who: [{ n: 'a' }, { n: 'b' }] },
          { id: 2, who: [] },
        ],
        more: [{ k: [{ z: 0 }, { z: 1 }] }],
      },
    },
  ])('turns the tables of a compacted reply back into objects: $what', async ({ value, expected }) => {
    const reply = await bridge_answering(`{"ok":true,"tables":true,"value":${value}}`).invoke_command('list_files', '{}')
    expect(reply).toEqual(expected)
  })

  it('keeps the members in the order they were written', async () => {
    const reply = await bridge_answering(`{"ok":true,"tables":true,"value":${tables('[M,["z","a","m"],2,[1,4],[2,5],[3,6]]')}}`).invoke_command('x', '{}')
    expect((reply as object[]).map((row) => Object.keys(row))).toEqual([
      ['z', 'a', 'm'],
      ['z', 'a', 'm'],
    ])
  })

  it('keeps a member named __proto__ a member, as a parse would', async () => {
    const text = `{"ok":true,"tables":true,"value":${tables('{"a":{"__proto__":[M,["p"],2,[1,2]]},"b":[M,["__proto__"],2,[{"x":1},2]]}')}}`
    const reply = (await bridge_answering(text).invoke_command('x', '{}')) as Record<string, unknown>
    const a = reply.a as Record<string, unknown>
    expect(Object.getPrototypeOf(a)).toBe(Object.prototype)
    expect(Object.getOwnPropertyDescriptor(a, '__proto__')?.value).toEqual([{ p: 1 }, { p: 2 }])
    const rows = reply.b as Record<string, unknown>[]
    expect(rows.map((row) => Object.getPrototypeOf(row))).toEqual([Object.prototype, Object.prototype])
    expect(rows.map((row) => Object.getOwnPropertyDescriptor(row, '__proto__')?.value)).toEqual([{ x: 1 }, 2])
  })

  it('leaves the value of a reply sent as it is untouched', async () => {
    const reply = await bridge_answering(`{"ok":true,"value":${tables('[M,["a"],2,[1,2]]')}}`).invoke_command('x', '{}')
    expect(reply).toEqual(['\u0000rows', ['a'], 2, [1, 2]])
  })

  it.each([
    { what: 'its true length', declared: undefined },
    { what: 'a length too small', declared: 100 },
    { what: 'no usable length', declared: Number.NaN },
  ])('reads a reply of many pieces, characters cut across their joins, given $what', async ({ declared }) => {
    const long = 'é€🎮'.repeat(50000)
    const bridge = bridge_answering(`{"ok":true,"value":${JSON.stringify(long)}}`, { piece: 7777, declared })
    expect(await bridge.invoke_command('x', '{}')).toBe(long)
  })
})
