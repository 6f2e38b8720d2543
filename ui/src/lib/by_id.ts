// Lists of records that carry an id, put together from replies that may come
// in either order (a list read, and a record made while it was read).

/** `first`, then the records of `then` whose id is not in it: each record once, whichever reply came first. */
export function merge_by_id<T extends { id: number }>(first: readonly T[], then: readonly T[]): T[] {
  const ids = new Set(first.map((item) => item.id))
  return [...first, ...then.filter((item) => !ids.has(item.id))]
}
