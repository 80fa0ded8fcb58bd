// The removal of all local data as a state of the page, not of the settings panel: signing out during the removal
// ends the application shell (and the panel with it), and the outcome must still reach the user.
import { create } from 'zustand'
import { exitApp } from '../../../../platform'
import { removeAllLocalData } from '../api/removeAllLocalData'

export type RemoveDataState = 'idle' | 'confirm' | 'running' | { failed: string[] }

interface RemoveDataStoreState {
  state: RemoveDataState
  /** How many settings sections show the state; with none, the window-wide layer shows it. */
  shown: number
  setState(state: RemoveDataState): void
}

export const RemoveDataStore = create<RemoveDataStoreState>()((set) => ({
  state: 'idle',
  shown: 0,
  setState: (state) => set({ state }),
}))

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e))

/** Runs the removal; the launcher exits when everything went, otherwise the failed paths are kept to show. */
export async function runRemoveAllData(remove: () => Promise<string[]> = removeAllLocalData): Promise<void> {
  const store = RemoveDataStore.getState()
  store.setState('running')
  let failed: string[]
  try {
    failed = await remove()
  } catch (e) {
    failed = [messageOf(e)]
  }
  if (failed.length === 0) {
    await exitApp(0)
    return
  }
  console.error('[launcher] remove all data incomplete:', failed.join('; '))
  store.setState({ failed })
}
