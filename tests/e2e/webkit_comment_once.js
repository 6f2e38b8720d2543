// A task comment in the real window (WebKitGTK): an Enter that lands between
// the reply and the next frame posts nothing more. Put before
// webkit_signin.js by webkit_smoke.sh, which calls `scenario` once the user
// is signed in; its result names each check and whether it held.
const scenario = async () => {
  const repoId = Number((await call('list_repositories', {})).find((r) => r.name === 'DemoGame').id)
  const column = await call('create_task_column', { repoId, name: 'To do', position: 0 })
  const title = 'One comment per Enter'
  const task = await call('create_task', { repoId, title, columnId: column.id })

  Array.from(document.querySelectorAll('nav a')).find((a) => a.textContent.trim() === 'Production').click()
  const choice = await until(() => document.querySelector('select[aria-label="Repository"]'), 'the repository choice')
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(choice, String(repoId))
  choice.dispatchEvent(new Event('change', { bubbles: true }))
  const card = await until(() => document.querySelector(`article[aria-label="${title}"]`), 'the task card')
  card.click()
  const selector = 'input[placeholder="Add a comment…"]'
  const field = await until(() => document.querySelector(selector), 'the comment field')
  const text = 'Sent between the reply and the frame'
  type(field, text)
  enterAgainBeforeTheFrame('add_task_comment', selector)
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
  const drawer = document.querySelector('[role="dialog"][aria-label^="Task #"]')
  await until(() => window.__enterAgain !== null && drawer.textContent.includes(text), 'the comment to be shown')
  // Every call of the two presses has had its time.
  await new Promise((resolve) => setTimeout(resolve, 500))
  const stored = (await call('list_task_comments', { repoId, taskId: task.id })).filter((c) => c.body === text)
  return {
    'the second Enter came while the field still showed the text': window.__enterAgain.value === text,
    'the server holds the comment once': stored.length === 1,
    'the field is empty': field.value === '',
  }
}
