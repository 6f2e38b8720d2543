// Reloading the page restarts the application from its start sequence (after
// switching accounts). Kept in one object so tests can watch it.
export const page = {
  reload(): void {
    window.location.reload()
  },
}
