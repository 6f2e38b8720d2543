// The page's lint: ESLint's and typescript-eslint's recommended rules and the
// rules of hooks with their dependency lists, over the page's sources and
// tests. `scripts/test-ui.sh` runs it with no warning allowed, so a finding
// fails the tests. The hooks plugin's other rules judge components for the
// React Compiler, which the page is not built with (its "latest value" refs
// are written during render on purpose).
import js from '@eslint/js'
import { defineConfig } from 'eslint/config'
import reactHooks from 'eslint-plugin-react-hooks'
import globals from 'globals'
import tseslint from 'typescript-eslint'

export default defineConfig(
  { ignores: ['dist/', 'embed/', 'node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  {
    files: ['*.{js,ts}', 'vite.config.ts'],
    languageOptions: { globals: globals.node },
  },
)
