/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly WEB_ORIGIN: string
  readonly BACKEND_URL: string
  readonly BACKEND_PUBLISHABLE_KEY: string
  readonly SELLER_NAME: string
  /** Postal address lines joined by ", ". */
  readonly SELLER_ADDRESS: string
  readonly SELLER_EMAIL: string
  readonly SECURITY_CONTACT: string
}
