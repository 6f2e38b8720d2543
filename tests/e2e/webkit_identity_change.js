// A server whose certificate changed after it was trusted, met in the real
// window: Sync pressed with the mouse tells it as one sentence that says
// what to do, wrapped inside the window (no horizontal scroll bar), and the
// Admin screen tells it the same way. The pin this machine holds is
// replaced by another one, as a server reinstalled with a new certificate
// leaves it, and put back at the end. Put before webkit_signin.js by
// webkit_smoke.sh, which calls `scenario` once the user is signed in.
async function scenario() {
  const checks = {}
  const centre = await screenCentre()
  await openDemoGame()
  const url = (await call('get_settings', {})).default_server_url
  const address = new URL(url).host
  const trusted = (await call('fetch_server_fingerprint', { url })).fingerprint_from_handshake
  const other = Array(32).fill('0f').join(':')
  await call('untrust_server', { url })
  await call('trust_server', { url, fingerprint: other })

  const said = `The identity of the server at ${address} changed: its certificate is not the one trusted on this machine. Sign out of this account and sign in again to check the new fingerprint with your administrator.`
  // What the window shows of a failure: the sentence, whole in view, and no sideways scrolling anywhere.
  const fits = (box) => {
    const wide = Array.from(document.querySelectorAll('*')).filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'hidden' && getComputedStyle(e).overflowX !== 'visible')
    const page = document.scrollingElement
    const edge = box.getBoundingClientRect()
    return { scrolls: wide.length + (page.scrollWidth > page.clientWidth ? 1 : 0), inside: edge.left >= 0 && edge.right <= window.innerWidth }
  }

  const sync = await until(() => Array.from(document.querySelectorAll('button')).find((b) => /^Sync/.test(b.textContent.trim()) && !b.disabled), 'the Sync button', 60000)
  await input('/type', { click: centre(sync), text: '', interval_ms: 0 })
  const notice = await until(() => Array.from(document.querySelectorAll('[role="alert"]')).find((n) => n.textContent.includes('certificate')), 'the Sync failure', 60000)
  await painted()
  await shot('sync-identity-changed')
  const syncFit = fits(notice)
  checks[`Sync: the change is told with what to do (${notice.textContent})`] = notice.textContent === said
  checks['Sync: the whole text is kept in its tooltip'] = (notice.querySelector('[title]')?.getAttribute('title') ?? '').includes('quarvell-pinning: FINGERPRINT_MISMATCH')
  checks[`Sync: it fits the window (${JSON.stringify(syncFit)})`] = syncFit.scrolls === 0 && syncFit.inside

  go('Admin')
  await until(() => location.pathname.startsWith('/admin'), 'the Admin screen')
  // Its own failure, not the workspace's notice (which the screen left behind).
  const admin = await until(
    () => Array.from(document.querySelectorAll('main [role="alert"]')).find((n) => n.textContent.includes('certificate') && n.closest('[data-testid="notice-layer"]') === null),
    'the Admin screen failure',
    60000,
  )
  await painted()
  await shot('admin-identity-changed')
  const adminFit = fits(admin)
  checks[`Admin: the change is told the same way (${admin.textContent})`] = admin.textContent === said
  checks[`Admin: it fits the window (${JSON.stringify(adminFit)})`] = adminFit.scrolls === 0 && adminFit.inside

  await call('untrust_server', { url })
  await call('trust_server', { url, fingerprint: trusted })
  go('Workspace')
  return checks
}
