// What the page benchmarks share: the programs of the release build (or the
// ones QUARVELL_BIN and QUARVELL_FAKE_SERVER_BIN name) and the end-to-end
// harness that starts them.
import { existsSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const release = process.env.QUARVELL_BUILD_DIR ?? resolve(here, '..', 'build', 'release')
process.env.QUARVELL_BUILD_DIR = release
process.env.QUARVELL_BIN ??= join(release, 'src', 'main', 'quarvell')
// A build without tests keeps the test double under bench/.
process.env.QUARVELL_FAKE_SERVER_BIN ??= [
  join(release, 'bench', 'fake_server', 'quarvell-fake-server'),
  join(release, 'tests', 'fake_server', 'quarvell-fake-server'),
].find((p) => existsSync(p))

export const { startWorld } = await import('../tests/e2e/harness.mjs')
