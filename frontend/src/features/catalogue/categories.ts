export const CATEGORY_LABELS = ['Tool', 'Game', 'Finance', 'Productivity', 'Creative', 'Other'] as const
export const CATEGORY_IDS = ['tool', 'game', 'finance', 'productivity', 'creative', 'other'] as const

/** The label of a known category id; other ids are shown as they are; none for an empty id. */
export function categoryLabel(id: string | null | undefined): string | null {
  if (!id) return null
  const i = (CATEGORY_IDS as readonly string[]).indexOf(id)
  return i >= 0 ? CATEGORY_LABELS[i]! : id
}
