// The page's theme: the class "dark" on the root element selects the dark set
// of tokens. The document starts with it, so the first paint is dark while the
// stored theme is still being read.

export type Theme = 'system' | 'light' | 'dark'

const SYSTEM_DARK = '(prefers-color-scheme: dark)'

export function system_prefers_dark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(SYSTEM_DARK).matches
}

export function applyTheme(theme: string | null | undefined): void {
  const dark = theme === 'dark' ? true : theme === 'light' ? false : system_prefers_dark()
  document.documentElement.classList.toggle('dark', dark)
}

/** Calls `changed` when the system switches between light and dark; returns the remover. */
export function on_system_theme_change(changed: () => void): () => void {
  if (typeof window.matchMedia !== 'function') return () => {}
  const query = window.matchMedia(SYSTEM_DARK)
  query.addEventListener('change', changed)
  return () => query.removeEventListener('change', changed)
}
