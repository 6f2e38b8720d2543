// The picker of a panel that adds to a list (the members of a group, the
// administrators or the build access of a project): it offers the candidates
// not in the list, and nobody until the list is shown, since before that who
// is in it is not known. A choice counts only while it is offered, so one made
// before a reload is never sent for someone the new list holds.
export function addable<C extends { id: number }, E>(
  candidates: readonly C[],
  list: readonly E[] | undefined,
  same: (candidate: C, entry: E) => boolean,
  chosen: string,
): { options: C[]; choice: string } {
  const options = list === undefined ? [] : candidates.filter((c) => !list.some((e) => same(c, e)))
  return { options, choice: options.some((c) => String(c.id) === chosen) ? chosen : '' }
}
