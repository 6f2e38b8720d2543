// Page code for the browser scenarios, run as it stands in chromium (through
// the harness) and in the real window (by webkit_smoke.sh): the page's next
// reply of `command` comes with one more Enter in the field `selector`,
// pressed once the page has taken the reply in but before it can draw
// again, which is where a second press of a user lands between a reply and
// the next frame. What the field showed at that press is kept in
// `window.__enterAgain.value`.
function enterAgainBeforeTheFrame(command, selector) {
  const shell = window.__QUARVELL__
  window.__enterAgain = null
  window.__QUARVELL__ = {
    listen_event: shell.listen_event,
    invoke_command(name, args) {
      const reply = shell.invoke_command(name, args)
      if (name !== command) return reply
      window.__QUARVELL__ = shell
      return reply.then((value) => {
        // Microtasks only: the page's own steps after the reply run first,
        // and no task (a frame, a render) can come in between.
        let steps = Promise.resolve()
        for (let k = 0; k < 50; k++) steps = steps.then(() => undefined)
        void steps.then(() => {
          const field = document.querySelector(selector)
          window.__enterAgain = { value: field === null ? null : field.value }
          if (field !== null) field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
        })
        return value
      })
    },
  }
}
