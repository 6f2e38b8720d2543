// Steps the real-window scenarios share, put before them by webkit_smoke.sh.
// The scenario's own calls of the program's commands.
const call = (name, args) => window.__QUARVELL__.invoke_command(name, JSON.stringify(args))
// Shows the screen of that name in the side bar.
const go = (name) => Array.from(document.querySelectorAll('nav a')).find((a) => a.textContent.trim() === name).click()
// Another screen, then the workspace screen again: shown again, it restores
// the tabs, new ones with them.
async function visitAndBack() {
  go('Production')
  await until(() => document.querySelector('select[aria-label="Repository"]'), 'the production screen')
  go('Workspace')
}
// Clones DemoGame into the test home and shows it.
async function openDemoGame() {
  const repo = (await call('list_repositories', {})).find((r) => r.name === 'DemoGame')
  await call('clone_repository', { repoId: String(repo.id), repoName: repo.name, localPath: `${config.home}/projects/DemoGame` })
  await visitAndBack()
}
// Real keys and clicks (x_input.py at `config.input`, started by webkit_smoke.sh
// for a scenario that calls this or screenCentre).
async function input(path, body) {
  const reply = await fetch(config.input + path, { method: 'POST', body: JSON.stringify(body) })
  if (!reply.ok) throw new Error(`input ${path}: ${await reply.text()}`)
  return reply.json()
}
// The whole screen as it is now (the window and any dialog of GTK over it),
// kept as <artefacts>/NAME.png.
const shot = (name) => input('/shot', { name })
// The work each key costs the page after its own handlers, as its own work
// would on a loaded machine: `keyWork().cost = ms` sets it for the keys to come.
function keyWork() {
  const work = { cost: 0 }
  window.addEventListener('keydown', () => {
    const end = performance.now() + work.cost
    while (performance.now() < end);
  })
  return work
}
// Where the page is on the screen, which the pointer moved to a known point
// tells: gives the screen point of an element's centre, and (its `at`) the
// screen point of a point of the page. A move that brings
// no event within a few seconds (the pointer there already, or the page
// busy) is made again to another point, a few times at most.
async function screenCentre() {
  for (let k = 0; k < 5; k++) {
    const to = { x: 600 + 10 * k, y: 400 + 10 * k }
    let seen = null
    const pointed = new Promise((resolve) => {
      seen = resolve
      window.addEventListener('mousemove', resolve, { once: true })
      setTimeout(() => resolve(null), 5000)
    })
    await input('/move', to)
    const at = await pointed
    window.removeEventListener('mousemove', seen)
    if (at === null) continue
    const offset = { x: to.x - at.clientX, y: to.y - at.clientY }
    const centre = (element) => {
      const box = element.getBoundingClientRect()
      return [Math.round(box.left + box.width / 2 + offset.x), Math.round(box.top + box.height / 2 + offset.y)]
    }
    centre.at = (x, y) => [Math.round(x + offset.x), Math.round(y + offset.y)]
    return centre
  }
  throw new Error('the pointer moved over the window brought no mousemove')
}
// The commit a press made: the first in the history that `before` (the
// hashes listed before the press) does not hold and that names `file`,
// looked for until it is there or `ms` have passed (then none). What the
// screen shows cannot tell it: a file may leave a list that is drawn again
// before the press has even reached the page. Waits then until the check-in's
// dialog has gone, so that the next press finds the screen at rest.
async function commitOfPress(before, file, ms = 20000) {
  const made = async () =>
    (await call('get_repository_history', { limit: 50, offset: 0 })).find(
      (h) => !before.has(h.commit_hash) && (h.files ?? []).some((f) => f.path === file),
    )
  let commit
  await untilAnswered(async () => (commit = await made()) !== undefined, `a commit of ${file}`, ms).catch(() => undefined)
  await until(() => document.querySelector('[role="dialog"][aria-label="Upload"]') === null, 'the end of the check-in')
  return commit
}
// A control line of the test double (x_input.py hands it on), for a scenario
// that changes the double as it runs (faults that delay its answers).
async function control(line) {
  const reply = await input('/control', line)
  if (!reply.ok) throw new Error(`the test double refused ${JSON.stringify(line)}: ${String(reply.error)}`)
  return reply
}
// As `until` (webkit_signin.js), for a look that asks the program or the screen.
async function untilAnswered(find, what, ms = 60000) {
  const end = Date.now() + ms
  while (Date.now() < end) {
    if (await find()) return
    await new Promise((resolve) => setTimeout(resolve, 200))
  }
  throw new Error(`timed out waiting for ${what}`)
}
// Two frames drawn: the screen's picture shows what the page holds now.
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
