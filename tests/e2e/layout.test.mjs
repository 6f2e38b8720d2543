// What must hold still under the pointer and stay in view at 1280 x 800,
// measured in chromium through the browser shell against the service's test
// double: the sign-in button when an error appears, the toolbar's buttons when
// a build starts, is being stopped and stops (also in a font that draws the
// labels wider) or the engine tools come, the file list when a build's result is announced and while
// the build console opens and its lines come (which lay out the console
// alone), the upload's Cancel button
// through every phase of a check-in, the history dialog's header when a
// commit opens, a pending card when a file of it is selected, the settings
// when a save reports, and the task drawer's header and buttons with its body
// scrolling between them, and its comment box after a comment is sent; a
// tab's first load, a switch between two engine projects' tabs, a pending
// count on a tab, "syncing..." and a chip that comes, and the widest status
// badge in a wider font.
// Pictures of each state in both themes
// go to <build>/test-artifacts/e2e-layout (or E2E_SHOTS_DIR).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { artefactDir, cloneRepository, FAKE_ENGINE_GUID, installFakeEngine, shootBothThemes, startWorld } from './harness.mjs'

const pictures = process.env.E2E_SHOTS_DIR ?? artefactDir('e2e-layout')
mkdirSync(pictures, { recursive: true })
const WAIT = { timeout: 30000 }
const shoot = (page, name) => shootBothThemes(page, pictures, name)
const VIEWPORT = { width: 1280, height: 800 }
// The stand-in engine's build: once `slow` exists beside it, it runs until
// stopped (and takes a second to stop); once `chatty` exists it prints 300
// lines over a few seconds.
const BUILD = (root) => [
  `if [ -f '${join(root, 'slow')}' ]; then trap 'sleep 1; exit 143' TERM; echo "Still building"; sleep 60; fi`,
  `if [ -f '${join(root, 'chatty')}' ]; then i=1; while [ $i -le 300 ]; do echo "Compiling part $i"; [ $((i % 30)) -eq 0 ] && sleep 0.2; i=$((i+1)); done; fi`,
]

// Records, at every change of the page before it is drawn, the box of the
// first element of each selector (null while there is none) and the name of
// the active tab; `watched` ends the record and gives it.
async function watchBoxes(page, selectors) {
  await page.evaluate((selectors) => {
    const seen = { states: [] }
    window.watchedBoxes = seen
    const state = () => {
      const boxes = Object.fromEntries(
        Object.entries(selectors).map(([name, selector]) => {
          const element = document.querySelector(selector)
          if (element === null) return [name, null]
          const { x, y, width, height } = element.getBoundingClientRect()
          return [name, { x, y, width, height }]
        }),
      )
      boxes.tab = document.querySelector('[data-testid="repository-tab"][aria-selected="true"]')?.textContent ?? null
      return boxes
    }
    seen.states.push(state())
    seen.observer = new MutationObserver(() => seen.states.push(state()))
    seen.observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
  }, selectors)
}
const watched = (page) =>
  page.evaluate(() => {
    const { observer, states } = window.watchedBoxes
    observer.disconnect()
    return states
  })
const FILES = {
  strip: 'section[aria-label="Files"] [data-testid="action-strip"]',
  grid: '[role="grid"][aria-label="File list"]',
}
const TOOLS = '[role="group"][aria-label="Unreal Engine tools"]'

const box = async (locator) => {
  const b = await locator.boundingBox()
  assert.ok(b !== null, 'the element is shown')
  return b
}

describe('nothing moves under the pointer, and what matters stays in view', () => {
  let world
  let page
  let engine
  let folder
  before(async () => {
    world = await startWorld()
    engine = installFakeEngine(world, BUILD)
    const repo = (await world.control({ op: 'add_repository', name: 'Game' })).id
    const uproject = { FileVersion: 3, EngineAssociation: FAKE_ENGINE_GUID, Modules: [{ Name: 'Game', Type: 'Runtime' }] }
    await world.control({ op: 'put_file', repository_id: repo, path: 'Game.uproject', content: JSON.stringify(uproject, null, 2) })
    for (const path of ['Source/Game/Game.cpp', 'Content/Maps/Level01.umap', 'Config/DefaultGame.ini'])
      await world.control({ op: 'put_file', repository_id: repo, path, content: `${path}\n` })
    // A second engine project, without code.
    const arena = (await world.control({ op: 'add_repository', name: 'Arena' })).id
    await world.control({ op: 'put_file', repository_id: arena, path: 'Arena.uproject', content: JSON.stringify({ ...uproject, Modules: [] }, null, 2) })
    await world.control({ op: 'put_file', repository_id: arena, path: 'Content/Arena.umap', content: 'map\n' })
    for (const [k, name] of ['Backlog', 'To do', 'Doing', 'Review', 'QA', 'Done'].entries()) {
      const column = (await world.control({ op: 'add_task_column', repository_id: repo, name, is_done: name === 'Done' })).id
      await world.control({ op: 'add_tasks', repository_id: repo, column_id: column, title: `Task ${String(k)}`, count: 3 })
    }
    page = await world.browser.newPage({ viewport: VIEWPORT })
    await page.goto(world.client.start_url)
  })
  after(async () => world?.stop())

  test('the sign-in button stays where it was when an error appears under it', async () => {
    const form = page.getByRole('form', { name: 'Sign in' })
    await form.getByLabel('Server address').and(page.locator(':not([value=""])')).waitFor(WAIT)
    const port = form.getByLabel('Port')
    const serverPort = await port.inputValue()
    await port.fill('1')
    await form.getByLabel('Username').fill(world.server.user)
    await form.getByLabel('Password').fill(world.server.password)
    const button = form.getByRole('button', { name: 'Sign in' })
    const before = await box(button)
    await button.click()
    const error = form.getByRole('alert')
    await error.waitFor(WAIT)
    assert.deepEqual(await box(button), before)
    // One sentence with the address; the whole text, each cause once, in its tooltip.
    assert.equal(await error.textContent(), 'The server at 127.0.0.1:1 refused the connection.')
    const whole = await error.locator('[title]').getAttribute('title')
    assert.match(whole, /127\.0\.0\.1:1\b/)
    assert.equal(whole.split("Couldn't connect to server").length - 1, 1, whole)
    await shoot(page, 'sign-in-error')

    await port.fill(serverPort)
    await button.click()
    const trust = page.getByRole('dialog', { name: 'Verify server identity' })
    await trust.waitFor(WAIT)
    await trust.getByRole('button', { name: 'Trust this server' }).click()
    await page.getByText('No repository selected').waitFor(WAIT)
  })

  test("starting and stopping a build moves no toolbar button, and its result covers nothing's place", async () => {
    folder = await cloneRepository(world, page, 'Game')
    // The first open compiles the cloned project; its console is closed afterwards.
    await page.getByRole('status', { name: 'Build result' }).waitFor(WAIT)
    await page.getByRole('button', { name: 'Close build output' }).click()
    const tools = page.getByRole('group', { name: 'Unreal Engine tools' })
    const toolbar = [tools.getByRole('button', { name: /Compile/ }), page.getByRole('button', { name: 'Publish Build' }), page.getByRole('button', { name: 'Sync', exact: true })]
    // The desktop window's fonts draw the labels wider than this browser's:
    // Stop's two labels must not change its width in any font.
    const wider = await page.addStyleTag({ content: '[aria-label="Unreal Engine tools"] button { letter-spacing: 0.15em }' })
    const before = await Promise.all(toolbar.map(box))

    writeFileSync(join(engine, 'slow'), '')
    await toolbar[0].click()
    await page.getByRole('region', { name: 'Build Output' }).getByText('Still building').waitFor(WAIT)
    assert.deepEqual(await Promise.all(toolbar.map(box)), before, 'a running build')
    await shoot(page, 'build-running')

    await page.getByRole('button', { name: 'Close build output' }).click()
    const row = page.getByTestId('file-row').first()
    const rowBefore = await box(row)
    const stop = await box(tools.getByRole('button', { name: 'Stop' }))
    await tools.getByRole('button', { name: 'Stop' }).click()
    await tools.getByRole('button', { name: 'Stopping...' }).waitFor(WAIT)
    assert.deepEqual(await Promise.all(toolbar.map(box)), before, 'a build being stopped')
    assert.deepEqual(await box(tools.getByRole('button', { name: 'Stopping...' })), stop, 'Stop itself')
    const result = page.getByRole('status', { name: 'Build result' })
    await result.getByText('Build cancelled').waitFor(WAIT)
    assert.deepEqual(await Promise.all(toolbar.map(box)), before, 'a stopped build')
    assert.deepEqual(await box(row), rowBefore, 'the file list under the result')
    await wider.evaluate((style) => style.remove())
    await result.getByRole('button', { name: 'Show output' }).click()
    assert.match(await page.getByRole('region', { name: 'Build Output' }).locator('header').textContent(), /Cancelled/)
    await shoot(page, 'build-cancelled')
  })

  test('the engine tools take no place of Sync, Status or Publish Build: a tab without them has those buttons where they are', async () => {
    const docs = (await world.control({ op: 'add_repository', name: 'Docs' })).id
    await world.control({ op: 'put_file', repository_id: docs, path: 'README.txt', content: 'docs\n' })
    await cloneRepository(world, page, 'Docs')
    const buttons = [
      page.getByRole('button', { name: 'Sync', exact: true }),
      page.getByRole('button', { name: 'Status', exact: true }),
      page.getByRole('button', { name: 'Publish Build' }),
    ]
    const tools = page.getByRole('group', { name: 'Unreal Engine tools' })
    await page.locator('[data-testid="file-row"][data-path="README.txt"]').waitFor(WAIT)
    assert.equal(await tools.count(), 0, 'Docs is no engine project')
    const plain = await Promise.all(buttons.map(box))
    await page.getByRole('tab', { name: /^Game/ }).click()
    await tools.waitFor(WAIT)
    assert.deepEqual(await Promise.all(buttons.map(box)), plain, 'with the engine tools')
    await shoot(page, 'toolbar-with-engine-tools')

    // Narrower windows (the desktop window opens 1200 px wide, its fonts
    // wider than this browser's): the tools wrap below, inside the bar, and
    // cover neither the views nor each other.
    const views = page.getByRole('tablist', { name: 'Views' })
    const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
    for (const width of [1200, 1000, 900]) {
      await page.setViewportSize({ width, height: VIEWPORT.height })
      const shown = [views, ...buttons, ...(await tools.getByRole('button').all())]
      const boxes = await Promise.all(shown.map(box))
      for (const [i, a] of boxes.entries())
        for (const b of boxes.slice(i + 1)) assert.ok(!overlap(a, b), `${String(width)} px: ${JSON.stringify(a)} and ${JSON.stringify(b)} overlap`)
      const [tabs] = boxes
      assert.ok(boxes.slice(1).every((b) => b.x >= tabs.x + tabs.width || b.y >= tabs.y + tabs.height), `${String(width)} px: nothing left of the views' end on their row`)
    }
    await page.setViewportSize(VIEWPORT)
  })

  test("a build's console has a place of its own: the file list holds still while it opens and its lines come", async () => {
    await page.getByRole('button', { name: 'Close build output' }).click()
    const banner = page.getByRole('status', { name: 'Build result' })
    if (await banner.isVisible()) await banner.getByRole('button', { name: 'Dismiss' }).click()
    // Measured at every change of the page, before it is drawn: the search
    // field, the action strip, the list's top and first row, and the console.
    await page.evaluate(() => {
      const seen = { states: [] }
      window.consoleLayout = seen
      const measure = (element) => {
        if (element === null) return null
        const { x, y, width, height } = element.getBoundingClientRect()
        return { x, y, width, height }
      }
      const state = () => {
        const grid = measure(document.querySelector('[role="grid"][aria-label="File list"]'))
        return {
          list: [
            measure(document.querySelector('input[aria-label="Search files"]')),
            measure(document.querySelector('[data-testid="action-strip"]')),
            grid && { x: grid.x, y: grid.y, width: grid.width },
            measure(document.querySelector('[data-testid="file-row"]')),
          ],
          console: measure(document.querySelector('section[aria-label="Build Output"]')),
          lines: document.querySelector('[aria-label="Build log"]')?.textContent ?? '',
        }
      }
      seen.states.push(state())
      seen.observer = new MutationObserver(() => seen.states.push(state()))
      seen.observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    })
    rmSync(join(engine, 'slow'), { force: true })
    writeFileSync(join(engine, 'chatty'), '')
    await page.getByRole('group', { name: 'Unreal Engine tools' }).getByRole('button', { name: /Compile/ }).click()
    await page.getByRole('status', { name: 'Build result' }).getByText('Build succeeded').waitFor(WAIT)
    rmSync(join(engine, 'chatty'))
    const states = await page.evaluate(() => {
      const { observer, states } = window.consoleLayout
      observer.disconnect()
      return states
    })
    const [first] = states
    assert.equal(first.console, null, 'the console was closed')
    for (const state of states) assert.deepEqual(state.list, first.list, state.lines.slice(-80))
    const open = states.filter((s) => s.console !== null)
    assert.ok(open.some((s) => s.lines.includes('Compiling part 300')), 'the last lines were seen')
    for (const state of open) assert.deepEqual(state.console, open[0].console, state.lines.slice(-80))
    await shoot(page, 'build-console')
  })

  test("a build's lines lay out the console alone, not the screen around it", async () => {
    // The engine's own layouts, as its timeline records them: each says
    // whether it laid out a part of the page only (a box whose size nothing
    // inside it changes) or the whole page. The desktop window lays out
    // what it is told to as this browser does; a whole page laid out at
    // each batch of lines is what keys typed meanwhile queue behind.
    const banner = page.getByRole('status', { name: 'Build result' })
    if (await banner.isVisible()) await banner.getByRole('button', { name: 'Dismiss' }).click()
    await page.getByRole('region', { name: 'Build Output' }).waitFor(WAIT)
    writeFileSync(join(engine, 'chatty'), '')
    const browser = page.context().browser()
    await browser.startTracing(page, { categories: ['devtools.timeline'] })
    await page.getByRole('group', { name: 'Unreal Engine tools' }).getByRole('button', { name: /Compile/ }).click()
    await page.getByRole('log', { name: 'Build log' }).getByText('Compiling part 300').waitFor(WAIT)
    const trace = JSON.parse((await browser.stopTracing()).toString('utf8'))
    await banner.getByText('Build succeeded').waitFor(WAIT)
    rmSync(join(engine, 'chatty'))
    const layouts = trace.traceEvents.filter((e) => e.name === 'Layout' && e.ph !== 'E' && e.args?.beginData !== undefined)
    const whole = layouts.filter((e) => e.args.beginData.partialLayout !== true)
    assert.ok(layouts.length >= 3, `the lines were laid out (${String(layouts.length)} layouts)`)
    // The lines come in batches while nothing else of the screen changes:
    // a few whole-page layouts at most (the build's start, its toolbar).
    assert.ok(
      whole.length * 4 <= layouts.length,
      `${String(whole.length)} of ${String(layouts.length)} layouts while the lines came laid out the whole page (${whole
        .slice(0, 5)
        .map((e) => String(e.args.beginData.totalObjects))
        .join(', ')} objects)`,
    )
  })

  test("an upload's Cancel button stays the same button, in the same place, through every phase of a check-in", async () => {
    writeFileSync(join(folder, 'Intro.mov'), randomBytes(16 * 1024 * 1024))
    const file = page.locator('[data-testid="file-row"][data-path="Intro.mov"]')
    await file.waitFor(WAIT)
    await file.click()
    const selection = page.getByRole('toolbar', { name: 'Selection' })
    await selection.getByRole('button', { name: 'Add', exact: true }).click()
    await file.getByText('checked out').waitFor(WAIT)
    // Each chunk waits, so that the upload runs over several progress events.
    await world.control({ op: 'fault', method: 'PUT', path_pattern: '/api/files/{repo}/chunks/{hash}', kind: 'delay', delay_ms: 400 })
    // Measured at every change of the page, before it is drawn: no state of
    // the dialog goes unseen, however slow the machine is to draw frames.
    await page.evaluate(() => {
      const seen = { buttons: [], states: [] }
      window.uploadCancel = seen
      seen.observer = new MutationObserver(() => {
        const dialog = document.querySelector('[role="dialog"][aria-label="Upload"]')
        const button = dialog && [...dialog.querySelectorAll('button')].find((b) => b.textContent.startsWith('Cancel'))
        if (!button) return
        if (!seen.buttons.includes(button)) seen.buttons.push(button)
        const { x, y, width, height } = button.getBoundingClientRect()
        seen.states.push({ box: { x, y, width, height }, text: dialog.textContent })
      })
      seen.observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    })
    await selection.getByRole('button', { name: 'Checkin', exact: true }).click()
    const ask = page.getByRole('dialog', { name: 'Checkin Files' })
    await ask.getByLabel('Commit message').fill('Intro movie')
    await ask.getByRole('button', { name: 'Checkin' }).click()
    await page.getByText('1 file checked in.').waitFor(WAIT)
    await world.control({ op: 'clear_faults' })
    const seen = await page.evaluate(() => {
      const { observer, buttons, states } = window.uploadCancel
      observer.disconnect()
      return { buttons: buttons.length, states }
    })

    assert.equal(seen.buttons, 1, 'one Cancel button from start to end')
    // A body of one line, of two with a spinner, and of three with the bar.
    for (const phase of [/Preparing\.\.\./, /Analyzing|Checking existing data/, /File \d+\/\d+: Intro\.mov/])
      assert.ok(seen.states.some((s) => phase.test(s.text)), `the dialog showed ${String(phase)}`)
    const first = seen.states[0].box
    for (const state of seen.states) assert.deepEqual(state.box, first, state.text)
  })

  test("opening a commit in the history dialog moves nothing of its header; selecting a pending file moves nothing of its card", async () => {
    const file = page.locator('[data-testid="file-row"][data-path="Game.uproject"]')
    const selection = page.getByRole('toolbar', { name: 'Selection' })
    await file.click()
    await selection.getByRole('button', { name: 'History', exact: true }).click()
    const history = page.getByRole('dialog', { name: 'History' })
    const commit = history.locator('[aria-expanded]').first()
    await commit.waitFor(WAIT)
    const header = history.locator('header')
    const before = await box(header)
    await commit.click()
    await history.getByRole('button', { name: /^Get r\d+ of Game\.uproject$/ }).waitFor(WAIT)
    assert.deepEqual(await box(header), before, 'a commit opened')
    await shoot(page, 'history-commit-open')
    await commit.click()
    await history.getByRole('button', { name: /^Get r\d+ of/ }).waitFor({ state: 'detached', ...WAIT })
    assert.deepEqual(await box(header), before, 'a commit closed')
    await history.getByRole('button', { name: 'Close' }).click()

    // Still selected: checked out, it becomes a pending file.
    await selection.getByRole('button', { name: 'Checkout', exact: true }).click()
    await file.getByText('checked out').waitFor(WAIT)
    await page.getByRole('tab', { name: /^Pending/ }).click()
    const card = page.getByRole('article', { name: 'Changelist Default' })
    const item = card.locator('li[title="Game.uproject"]')
    await item.waitFor(WAIT)
    const itemBefore = await box(item)
    const cardBefore = await box(card)
    await item.click()
    // The selection brings the card's Revert beside its check-in button.
    await card.getByText(/^1 of \d+ files? selected$/).waitFor(WAIT)
    assert.equal(await card.getByRole('button', { name: 'Revert', exact: true }).count(), 2)
    assert.equal(await item.getAttribute('aria-selected'), 'true')
    assert.deepEqual(await box(item), itemBefore, 'the selected file')
    assert.deepEqual(await box(card), cardBefore, 'its card')
    await shoot(page, 'pending-selected')
    await page.getByRole('tab', { name: 'Files' }).click()
  })

  test("a task's drawer keeps its header and buttons in view; its body scrolls", async () => {
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Production' }).click()
    await page.getByLabel('Repository', { exact: true }).selectOption({ label: 'Game' })
    await page.getByRole('article').nth(4).waitFor(WAIT)
    await page.getByRole('article').nth(4).click()
    const drawer = page.getByRole('dialog', { name: /^Task #/ })
    await drawer.waitFor(WAIT)
    const within = (b) => b.y >= 0 && b.y + b.height <= VIEWPORT.height
    assert.ok(within(await box(drawer.locator('header'))), 'the header')
    for (const name of ['Delete', 'Cancel', 'Save']) assert.ok(within(await box(drawer.getByRole('button', { name, exact: true }))), name)
    const body = drawer.getByTestId('task-body')
    const { scroll, client } = await body.evaluate((e) => ({ scroll: e.scrollHeight, client: e.clientHeight }))
    assert.ok(scroll > client, `the body scrolls (${String(scroll)} > ${String(client)})`)
    await shoot(page, 'task-drawer')

    // A comment sent from the bottom of the body: the one it adds pushes the
    // box down, and the body follows it, so it stays above the footer.
    await body.evaluate((e) => (e.scrollTop = e.scrollHeight))
    const comment = drawer.getByLabel('Comment', { exact: true })
    await comment.fill('Looks right to me')
    await drawer.getByRole('button', { name: 'Send' }).click()
    await drawer.getByRole('region', { name: 'Comments' }).getByText('Looks right to me').waitFor(WAIT)
    const view = await box(body)
    const field = await box(comment)
    assert.ok(field.y >= view.y && field.y + field.height <= view.y + view.height, `the comment box in view (${JSON.stringify(field)} in ${JSON.stringify(view)})`)
    await shoot(page, 'task-comment-sent')
    await drawer.getByRole('button', { name: 'Cancel' }).click()
  })

  test("a save's result leaves the settings where they were", async () => {
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click()
    const field = page.getByLabel('Default Username')
    await field.waitFor(WAIT)
    const before = await box(field)
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByRole('status').getByText('Settings saved successfully').waitFor(WAIT)
    assert.deepEqual(await box(field), before)
    await shoot(page, 'settings-saved')
  })

  test("a tab's first load draws the list where it stays; a switch between two engine projects' tabs keeps the tools and the list in place", async () => {
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Workspace' }).click()
    await page.getByRole('tab', { name: /^Docs/ }).click()
    await page.locator('[data-testid="file-row"][data-path="README.txt"]').waitFor(WAIT)
    await watchBoxes(page, { ...FILES, files: 'section[aria-label="Files"]', tools: TOOLS })
    const arenaFolder = await cloneRepository(world, page, 'Arena')
    await page.locator('[data-testid="file-row"][data-path="Arena.uproject"]').waitFor(WAIT)
    await page.locator(TOOLS).waitFor(WAIT)
    await shoot(page, 'first-load')
    const load = (await watched(page)).filter((s) => s.tab?.startsWith('Arena'))
    const end = load.at(-1)
    assert.ok(load.some((s) => s.grid === null), 'the first load was seen before its list came')
    // The search and the strip have their place from the tab's first frame
    // on, where they stay once the toolbar has its tools; the list is drawn
    // there at once.
    for (const state of load.filter((s) => s.files !== null)) {
      assert.ok(state.strip !== null, `the strip's place is kept while the list loads: ${JSON.stringify(state)}`)
      if (state.tools !== null || state.grid !== null) assert.deepEqual([state.strip, state.grid ?? end.grid], [end.strip, end.grid], JSON.stringify(state))
    }

    // Each tab's tools show at once when it is shown again, right-aligned in a bar of one height.
    const toolbar = '[role="tablist"][aria-label="Views"]'
    const sides = { ...FILES, tools: TOOLS, bar: `div:has(> ${toolbar})` }
    for (const [name, other] of [['Game', 'Arena'], ['Arena', 'Game']]) {
      await watchBoxes(page, sides)
      await page.getByRole('tab', { name: new RegExp(`^${name}`) }).click()
      await page.locator(`[data-testid="file-row"][data-path="${name}.uproject"]`).waitFor(WAIT)
      // Time for the project's detection again, and the plug-in's check, to answer.
      await page.waitForTimeout(1500)
      const states = (await watched(page)).filter((s) => s.tab?.startsWith(name) || s.tab?.startsWith(other))
      const [first] = states
      for (const state of states) {
        assert.ok(state.tools !== null, `the tools of ${String(state.tab)} are shown in every frame`)
        assert.equal(state.tools.x + state.tools.width, first.tools.x + first.tools.width, `the tools' right end on ${String(state.tab)}`)
        assert.equal(state.bar.height, first.bar.height, `the bar's height on ${String(state.tab)}`)
        assert.deepEqual(state.grid === null ? null : state.grid.y, first.grid.y, `the list's top on ${String(state.tab)}`)
      }
    }
    await shoot(page, 'engine-tab-switch')
    assert.ok(arenaFolder.endsWith('Arena'))
  })

  test('a pending count on a tab moves no tab after it; "syncing..." and a chip that comes move neither the chips nor the count', async () => {
    const tabs = page.getByTestId('repository-tab')
    await page.getByRole('tab', { name: /^Docs/ }).click()
    const readme = page.locator('[data-testid="file-row"][data-path="README.txt"]')
    await readme.waitFor(WAIT)
    const after = await Promise.all([tabs.nth(2), page.getByRole('button', { name: 'Open repository' })].map(box))
    await readme.click()
    await page.getByRole('toolbar', { name: 'Selection' }).getByRole('button', { name: 'Checkout', exact: true }).click()
    await page.getByRole('tab', { name: /^Docs/ }).getByTestId('pending-pill').waitFor(WAIT)
    assert.deepEqual(await Promise.all([tabs.nth(2), page.getByRole('button', { name: 'Open repository' })].map(box)), after)
    await shoot(page, 'pending-count-on-tab')

    await watchBoxes(page, { count: '[data-testid="file-count"]', chip: 'section[aria-label="Files"] button[aria-pressed]', syncing: '[data-testid="syncing"]' })
    await page.getByRole('button', { name: 'Status', exact: true }).click()
    await page.getByRole('button', { name: 'Status', exact: true }).and(page.locator(':enabled')).waitFor(WAIT)
    writeFileSync(join(world.home, 'projects', 'Docs', 'notes.txt'), 'mine\n')
    await page.getByRole('button', { name: '1 local only' }).waitFor(WAIT)
    const states = (await watched(page)).filter((s) => s.tab?.startsWith('Docs'))
    const [first] = states
    const end = (b) => [b.x + b.width, b.y]
    for (const state of states) {
      assert.deepEqual(end(state.count), end(first.count), `the file count's right end: ${JSON.stringify(state)}`)
      assert.deepEqual(state.chip, first.chip, `the first chip: ${JSON.stringify(state)}`)
    }
    await shoot(page, 'chips-local-only')
  })

  test('the widest status badge stays on one line inside its row, in a font that draws wider', async () => {
    await page.getByRole('tab', { name: /^Game/ }).click()
    const intro = page.locator('[data-testid="file-row"][data-path="Intro.mov"]')
    await intro.waitFor(WAIT)
    // The list as the server has it, with Intro.mov held by this user in another workspace.
    const list = await page.evaluate(() => window.__QUARVELL__.invoke_command('list_files', '{}'))
    const held = list.map((f) => (f.path === 'Intro.mov' ? { ...f, is_locked: true, locked_by: null, status: 'tracked' } : f))
    await page.route('**/__quarvell/invoke', (route) =>
      JSON.parse(route.request().postData() ?? '{}').name === 'list_files'
        ? route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: held }) })
        : route.fallback(),
    )
    const wider = await page.addStyleTag({ content: '[data-testid="file-row"] { letter-spacing: 0.08em }' })
    try {
      await page.getByRole('button', { name: 'Status', exact: true }).click()
      const badge = intro.getByText('locked elsewhere', { exact: true })
      await badge.waitFor(WAIT)
      const [row, cell] = await Promise.all([box(intro), box(badge)])
      assert.ok(cell.height <= 24, `one line (${String(cell.height)} px)`)
      assert.ok(cell.y >= row.y && cell.y + cell.height <= row.y + row.height, `inside its row: ${JSON.stringify(cell)} in ${JSON.stringify(row)}`)
      await shoot(page, 'badge-locked-elsewhere')
    } finally {
      await wider.evaluate((style) => style.remove())
      await page.unroute('**/__quarvell/invoke')
    }
  })
})
