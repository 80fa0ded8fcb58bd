import { create } from 'zustand'
import { invoke } from '../../../platform'

export const AGE_BRACKETS = ['under-13', '13-15', '16-17', '18-plus'] as const
export type AgeBracket = (typeof AGE_BRACKETS)[number]

/** The bracket text itself when it is one of the four exactly, else none ("none" included). */
export function parseAgeBracket(text: unknown): AgeBracket | null {
  return (AGE_BRACKETS as readonly unknown[]).includes(text) ? (text as AgeBracket) : null
}

/** undefined while the bracket is not yet known. */
export function ageGateState(bracket: AgeBracket | null | undefined): 'loading' | 'blocked' | 'open' {
  if (bracket === undefined) return 'loading'
  return bracket === 'under-13' ? 'blocked' : 'open'
}

export const AgeSignalStore = create<{ bracket: AgeBracket | null | undefined; load(): Promise<void> }>()((set) => ({
  bracket: undefined,
  async load() {
    try {
      set({ bracket: parseAgeBracket(await invoke('age_bracket')) })
    } catch (e) {
      console.warn('age signal unavailable:', e)
      set({ bracket: null })
    }
  },
}))
