// A check-out of files of which one is locked by a teammate, in the real
// window: the tab says which file was not checked out and why, and the row
// of the file taken says checked out. Put before webkit_signin.js by
// webkit_smoke.sh, which calls `scenario` once the user is signed in.
async function scenario() {
  const checks = {}
  const game = (await call('list_repositories', {})).find((r) => r.name === 'DemoGame')
  await openDemoGame()
  const taken = 'Config/DefaultEngine.ini'
  const theirs = 'DemoGame.uproject'
  const row = (path) => Array.from(document.querySelectorAll('[data-testid="file-row"]')).find((r) => r.getAttribute('data-path') === path)
  const search = await until(() => document.querySelector('input[aria-label="Search files"]'), 'the search box')
  // The rows first drawn come from the disk alone, without the server's
  // locks: a press then would ask for the file the user holds on another
  // machine too, which refuses the whole check-out. The press comes once
  // the list names that lock.
  const mineElsewhere = 'Content/Characters/Hero.uasset'
  type(search, 'Hero')
  await until(() => row(mineElsewhere)?.textContent.includes('locked elsewhere'), 'the lock held on another machine', 60000)
  // The search shows both rows (the folder of one is closed).
  type(search, 'De')
  await until(() => row(theirs) && row(taken), 'the two rows', 60000)
  // Every file selected: the two shown by the search among them.
  document.querySelector('[aria-label="Select all"]').click()
  // The teammate's lock is taken after the list was drawn, as the press comes.
  await control({ op: 'lock', repository_id: Number(game.id), path: theirs, username: 'artist' })
  const bar = await until(() => document.querySelector('[role="toolbar"][aria-label="Selection"]'), 'the selection bar')
  checks[`the files selected (${JSON.stringify(bar.textContent)})`] = /^[2-9] files selected/.test(bar.textContent)
  ;(await until(() => button('Check Out', bar) ?? button('Checkout', bar), 'the Check Out button')).click()
  const notice = await until(() => Array.from(document.querySelectorAll('[role="alert"],[role="status"],[aria-live]')).find((n) => n.textContent.includes('Not checked out')), 'the notice', 60000)
  await painted()
  await shot('checkout-notice')
  checks[`the tab names the file a teammate holds (${JSON.stringify(notice.textContent)})`] = notice.textContent.includes(theirs) && notice.textContent.includes('locked by another user')
  await until(() => row(taken)?.textContent.includes('checked out'), `${taken} checked out`, 60000)
  checks[`the file taken reads checked out, the other not (${JSON.stringify(row(theirs)?.textContent)})`] = !row(theirs).textContent.includes('checked out by you')
  return checks
}
