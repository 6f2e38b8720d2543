import { describe, expect, it } from 'vitest'
import { admin_redirect, navigation_entries, route_redirect, start_route } from './routes'

describe('routes by role', () => {
  it.each([
    ['playtester', '/games'],
    ['lead', '/workspace'],
    ['', '/workspace'],
    [null, '/workspace'],
  ])('%s starts on %s', (role, path) => {
    expect(start_route(role)).toBe(path)
  })

  it.each([
    ['/workspace', 'playtester', '/games'],
    ['/production', 'playtester', '/games'],
    ['/settings', 'playtester', null],
    ['/games', 'playtester', null],
    ['/workspace', 'lead', null],
    ['/', 'playtester', '/games'],
    ['/', 'admin', '/workspace'],
    ['/workspace', null, null],
  ])('%s for %s goes to %s', (path, role, away) => {
    expect(route_redirect(path, role)).toBe(away)
  })

  it.each([
    ['/admin', 'lead', '/workspace'],
    ['/admin/users', 'playtester', '/games'],
    ['/admin', 'project_admin', null],
    ['/settings', 'lead', null],
  ])('the frame sends %s for %s to %s', (path, role, away) => {
    expect(admin_redirect(path, role)).toBe(away)
  })

  it.each([
    ['admin', ['Workspace', 'Production', 'Admin', 'Games', 'Settings']],
    ['artist', ['Workspace', 'Production', 'Games', 'Settings']],
    ['', ['Workspace', 'Production', 'Games', 'Settings']],
    ['playtester', ['Games']],
  ])('navigation of %j', (role, labels) => {
    expect(navigation_entries(role).map((e) => e.label)).toEqual(labels)
  })
})
