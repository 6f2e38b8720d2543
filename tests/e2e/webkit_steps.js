// Steps the real-window scenarios share, put before them by webkit_smoke.sh.
// The scenario's own calls of the program's commands.
const call = (name, args) => window.__QUARVELL__.invoke_command(name, JSON.stringify(args))
// Clones DemoGame into the test home and shows it: the workspace screen takes
// the new tab when it is shown again.
async function openDemoGame() {
  const repo = (await call('list_repositories', {})).find((r) => r.name === 'DemoGame')
  await call('clone_repository', { repoId: String(repo.id), repoName: repo.name, localPath: `${config.home}/projects/DemoGame` })
  const go = (name) => Array.from(document.querySelectorAll('nav a')).find((a) => a.textContent.trim() === name).click()
  go('Production')
  await until(() => document.querySelector('select[aria-label="Repository"]'), 'the production screen')
  go('Workspace')
}
