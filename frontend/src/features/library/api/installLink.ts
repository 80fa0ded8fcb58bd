// What a tanvo://install/<tool id> link does: the tool's product page, then its installation.
import { fetchToolById } from '../../catalogue'
import { navigate, ageAllowed, effectiveAgeLimit, ParentalLockStore } from '../../shell/stores'
import { InstallsStore } from '../stores/installs'
import { signedInUserId } from './account'
import { InstallCancelledError, startInstall } from './actions'

export const installLinkSignInText = (title: string) => `Sign in to install ${title}. Its page opens once you are signed in.`

/**
 * Never fails: an unknown tool does nothing. The tool's page opens; without a session nothing is installed, and the
 * result is the text for the sign-in screen (null otherwise). A failed installation stays on the tool's page and in the
 * downloads panel as a failed row with its reason, since nobody pressed a button that could show it.
 */
export async function installFromLink(toolId: string): Promise<string | null> {
  const tool = await fetchToolById(toolId)
  if (!tool) return null
  if (!ageAllowed(tool.age_rating, effectiveAgeLimit(ParentalLockStore.getState()))) {
    console.warn('[parental-lock] install link blocked for a game above the age limit')
    return null
  }
  if (!tool.slug) return null
  navigate({ id: 'detail', slug: tool.slug, from: 'discover' })
  if (!(await signedInUserId().catch(() => null))) return installLinkSignInText(tool.title)
  const version = tool.version || 'latest'
  try {
    await startInstall(tool.id, tool.title, version)
  } catch (e) {
    if (e instanceof InstallCancelledError) return null
    const store = InstallsStore.getState()
    if (!store.entries.has(tool.id)) store.set(tool.id, { toolTitle: tool.title, version, state: 'error', error: e instanceof Error ? e.message : String(e) })
  }
  return null
}
