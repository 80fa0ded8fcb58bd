// What each tanvo:// link does. Nothing else acts on links.
import { completeAuthCallback, completeEmailLink, CartStore, setMessage } from '../../account'
import { installFromLink } from '../../library'
import { libraryChanged } from '../../catalogue'
import { navigate, PanelStore } from '../stores/navigation'
import { parseDeepLink, type DeepLink } from './parseDeepLink'

export { parseDeepLink, type DeepLink }

/** Acts on one link; never reports a failure. */
export async function handleDeepLink(text: unknown): Promise<void> {
  const link = parseDeepLink(text)
  try {
    switch (link.kind) {
      case 'install':
      {
        // A link that waits for a sign-in says so where the user is: on the sign-in screen.
        const waits = await installFromLink(link.toolId)
        if (waits) setMessage(waits)
        return
      }
      case 'detail':
        navigate({ id: 'detail', slug: link.slug, from: 'discover' })
        return
      case 'auth-callback':
        await completeAuthCallback(link.code, link.errorDescription)
        return
      case 'auth-email-link':
        await completeEmailLink(link.tokenHash)
        return
      case 'cart':
      case 'payment-cancel':
        PanelStore.getState().show('cart')
        return
      case 'payment-success':
        // Read first, so the cart no longer lists what was just paid for when the library shows it.
        await CartStore.getState().refresh().catch(() => {})
        libraryChanged()
        navigate({ id: 'library' })
        return
      default:
        return
    }
  } catch {
    // the sign-in handlers report through the sign-in message; lookups and installs fail silently here
  }
}
