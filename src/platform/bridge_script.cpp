/*
 * Holds the page's half of the shell as one JavaScript text and hands it out unchanged. A call is
 * wrapped as a name and an argument text, sent over the native channel or by POST, and its reply
 * envelope is parsed before the promise resolves or rejects. Events flow the other way: both
 * transports end in one deliver function, which walks the listener map that listen_event fills.
 * The transport is picked once, as the script runs, so the native channel must exist by then. A
 * second run in the same page returns at once, which keeps the click listener from being added
 * twice.
 */
#include "platform/bridge_script.h"

namespace quarvell::platform {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__QUARVELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.quarvell : undefined;
  const listeners = new Map();
  const decoder = new TextDecoder();
  let nextListener = 1;

  // A large reply's lists of records come as tables (fewer bytes for the
  // browser to take in): ["\u0000rows", [names], count, columns...], a column
  // holding a value per row, or one value for every row. Each table becomes
  // its objects again, members in the same order.
  const TABLE = '\u0000rows';
  function set_member(object, name, value) {
    // A member named "__proto__" stays a member, as the parse would have made it.
    if (name === '__proto__') Object.defineProperty(object, name, { value, writable: true, enumerable: true, configurable: true });
    else object[name] = value;
  }
  function expand(value) {
    if (typeof value !== 'object' || value === null) return value;
    if (Array.isArray(value)) {
      if (value[0] === TABLE) {
        const names = value[1];
        const columns = value.slice(3);
        // Only a member named "__proto__" needs set_member; the others are set.
        const plain = !names.includes('__proto__');
        // Each row is a copy of one object of the table's shape that holds
        // the values every row shares, given its own values: copying a shape
        // is much quicker than building each object member by member.
        const shape = {};
        const own_names = [];
        const own_columns = [];
        for (let k = 0; k < names.length; k++) {
          const column = columns[k];
          if (column.length === 1) {
            set_member(shape, names[k], column[0]);
          } else {
            set_member(shape, names[k], null);
            own_names.push(names[k]);
            own_columns.push(column);
          }
        }
        const rows = new Array(value[2]);
        const width = own_names.length;
        for (let i = 0; i < rows.length; i++) {
          const object = { ...shape };
          for (let k = 0; k < width; k++) {
            let cell = own_columns[k][i];
            if (typeof cell === 'object' && cell !== null) cell = expand(cell);
            if (plain) object[own_names[k]] = cell;
            else set_member(object, own_names[k], cell);
          }
          rows[i] = object;
        }
        return rows;
      }
      for (let i = 0; i < value.length; i++) value[i] = expand(value[i]);
      return value;
    }
    for (const name of Object.keys(value)) {
      const inner = value[name];
      if (typeof inner === 'object' && inner !== null) set_member(value, name, expand(inner));
    }
    return value;
  }

  // The envelope carries the reply's value itself: one parse gives the page
  // the value, however large the reply.
  function unwrap(name, text) {
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      throw `invalid reply to command \`${name}\`: ${String(text).slice(0, 200)}`;
    }
    if (envelope.ok) return envelope.tables === true ? expand(envelope.value) : envelope.value;
    throw envelope.error;
  }

  function send(name, argsJson) {
    const message = JSON.stringify({ name: String(name), args: String(argsJson) });
    const answer = (text) => unwrap(String(name), text);
    if (channel) return channel.postMessage(message).then(answer);
    return fetch('/__quarvell/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: message,
    }).then(read_text).then(answer);
  }

  // The body read piece by piece into one buffer and decoded once: for a reply
  // of megabytes this is markedly quicker than response.text().
  async function read_text(response) {
    const length = Number(response.headers.get('Content-Length'));
    if (!response.body || !Number.isSafeInteger(length) || length <= 0) return response.text();
    const reader = response.body.getReader();
    let buffer = new Uint8Array(length);
    let filled = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (filled + value.length > buffer.length) {
        const larger = new Uint8Array(Math.max(buffer.length * 2, filled + value.length));
        larger.set(buffer.subarray(0, filled));
        buffer = larger;
      }
      buffer.set(value, filled);
      filled += value.length;
    }
    return decoder.decode(buffer.subarray(0, filled));
  }

  function deliver(record) {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== record.event) continue;
      try {
        entry.callback({ event: record.event, payload: record.payload });
      } catch (failure) {
        console.error(failure);
      }
    }
  }

  // Native: the shell calls this with each event's JSON text.
  window.__QUARVELL_EVENT__ = (text) => deliver(JSON.parse(text));

  // Browser shell: one event stream, opened before the first subscription
  // is confirmed so that no event sent after it is lost.
  let streamOpen = null;
  function stream() {
    if (channel) return Promise.resolve();
    if (streamOpen === null) {
      streamOpen = new Promise((resolve) => {
        const source = new EventSource('/__quarvell/events');
        source.onopen = () => resolve();
        source.onmessage = (message) => deliver(JSON.parse(message.data));
      });
    }
    return streamOpen;
  }

  async function listen_event(name, callback) {
    const id = nextListener++;
    await stream();
    await send('plugin:event|listen', JSON.stringify({ event: String(name), handler: id }));
    listeners.set(id, { event: String(name), callback });
    return () => {
      if (!listeners.delete(id)) return;
      send('plugin:event|unlisten', JSON.stringify({ event: String(name), eventId: id })).catch(() => {});
    };
  }

  window.__QUARVELL__ = Object.freeze({ invoke_command: send, listen_event });

  window.alert = (message) => {
    send('plugin:dialog|message', JSON.stringify({ message: String(message) })).catch(() => {});
  };
  window.confirm = (message) =>
    send('plugin:dialog|confirm', JSON.stringify({ message: String(message) })).then((answer) => answer === true);

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('a') : null;
    if (!target || target.target !== '_blank') return;
    const href = target.href;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    event.preventDefault();
    send('plugin:shell|open', JSON.stringify({ path: href })).catch((failure) => console.error(failure));
  });
})();
)JS";

}  // namespace

// The view points at static storage, so it stays valid for the whole run and callers need not copy
// it to keep it. Nothing of a particular run is in the text: the browser routes are relative and
// requests are same-origin, so the port comes from the page's own address and the token travels in
// the cookie. The script spells out its channel, event function and routes, because a raw literal
// cannot take in kMessageChannel, kEventEntry, kInvokePath or kEventsPath; a change to one of
// those must be made in the script too, or calls or events stop arriving.
std::string_view bridge_script() { return kScript; }

}  // namespace quarvell::platform
