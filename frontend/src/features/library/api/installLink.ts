// What a tanvo://install/<tool id> link does: the tool's product page, then its installation.
import { fetchToolById } from '../../catalogue'
import { navigate, ageAllowed, effectiveAgeLimit, ParentalLockStore } from '../../shell/stores'
import { startInstall } from './actions'

/** Never fails: an unknown tool does nothing, and the installation reports its own failure. */
export async function installFromLink(toolId: string): Promise<void> {
  const tool = await fetchToolById(toolId)
  if (!tool) return
  if (!ageAllowed(tool.age_rating, effectiveAgeLimit(ParentalLockStore.getState()))) {
    console.warn('[parental-lock] install link blocked for a game above the age limit')
    return
  }
  if (!tool.slug) return
  navigate({ id: 'detail', slug: tool.slug, from: 'discover' })
  await startInstall(tool.id, tool.title, tool.version || 'latest').catch(() => {})
}
