// Hands a file made by the page to the browser engine's download, which asks
// where to keep it (or keeps it in the downloads folder).

/** Offers `text` as a file named `name` of MIME type `type`. */
export function download_text(name: string, type: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }))
  const link = document.createElement('a')
  link.href = url
  link.download = name
  link.style.display = 'none'
  document.body.appendChild(link)
  link.click()
  link.remove()
  // The engine may read the object after the click returns (WebKit hands the
  // download to another process), so the address is given back a minute later.
  setTimeout(() => URL.revokeObjectURL(url), 60_000)
}

/** Offers `value` as a JSON file indented by two spaces. */
export function download_json(name: string, value: unknown): void {
  download_text(name, 'application/json', JSON.stringify(value, null, 2))
}
