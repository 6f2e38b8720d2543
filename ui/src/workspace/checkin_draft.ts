// A check-in message being written, kept apart from the box that shows it:
// its tab keeps it (tab_store) until a check-in sends it or the user clears
// it, whichever box shows it meanwhile.

/** A check-in message, kept apart from the box that shows it. */
export class CheckinDraft {
  private text: string | undefined
  private box: { element: HTMLTextAreaElement; show: (text: string | undefined) => void } | null = null

  /** `text` undefined: no message yet (a changelist's description may fill it). */
  constructor(text?: string) {
    this.text = text
  }

  get value(): string | undefined {
    return this.text
  }

  write(text: string | undefined) {
    this.text = text
    this.box?.show(text)
  }

  /**
   * A check-in sent `text`: the message is done with, unless it was written
   * again since the press (the next message, begun while the check-in ran).
   */
  sent(text: string) {
    if (this.text === text) this.write(undefined)
  }

  /** The box that shows the message from now on; the returned function lets it go. */
  attach(element: HTMLTextAreaElement, show: (text: string | undefined) => void): () => void {
    const box = { element, show }
    this.box = box
    return () => {
      if (this.box === box) this.box = null
    }
  }
}
