#include "platform/bridge_script.h"

namespace quarvell::platform {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__QUARVELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.quarvell : undefined;
  const listeners = new Map();
  let nextListener = 1;

  // The envelope carries the reply's value itself: one parse gives the page
  // the value, however large the reply.
  function unwrap(name, text) {
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      throw `invalid reply to command \`${name}\`: ${String(text).slice(0, 200)}`;
    }
    if (envelope.ok) return envelope.value;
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
    }).then((response) => response.text()).then(answer);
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

std::string_view bridge_script() { return kScript; }

}  // namespace quarvell::platform
