// Build-time settings (vite.config.ts fills them; the defaults point at the local devstack).
export const WEB_ORIGIN: string = import.meta.env.WEB_ORIGIN
export const BACKEND_URL: string = import.meta.env.BACKEND_URL
export const BACKEND_PUBLISHABLE_KEY: string = import.meta.env.BACKEND_PUBLISHABLE_KEY

/** The seller's identity and the security contact, as the build was configured. */
export const SELLER_NAME: string = import.meta.env.SELLER_NAME
/** The address lines of the build setting, which joins them with "|": a character no address line holds. */
export function addressLines(text: string): string[] {
  return text
    .split('|')
    .map((line) => line.trim())
    .filter(Boolean)
}
export const SELLER_ADDRESS_LINES: readonly string[] = addressLines(import.meta.env.SELLER_ADDRESS)
export const SELLER_EMAIL: string = import.meta.env.SELLER_EMAIL
export const SECURITY_CONTACT: string = import.meta.env.SECURITY_CONTACT
