// jsdom lays nothing out, so what keeps a transfer dialog's Cancel button in
// place is read from the dialog's parts (title, body, the row of the button):
// a title kept to one line, a body of a fixed height that hides what overflows
// it, and a button as wide as its longest text. Gives each part that lacks it.
export function cancel_unpinned(dialog: HTMLElement): string[] {
  const [title, body, footer] = Array.from(dialog.children)
  const button = footer?.querySelector('button')
  const missing: string[] = []
  if (!title?.classList.contains('truncate')) missing.push('the title can wrap')
  if (!body || !/(^|\s)h-(\d+|\[[^\]]+\])(\s|$)/.test(body.className) || !body.classList.contains('overflow-hidden'))
    missing.push('the body can change height')
  if (!button || !/(^|\s)min-w-\S+/.test(button.className)) missing.push('the button can change width')
  return missing
}
