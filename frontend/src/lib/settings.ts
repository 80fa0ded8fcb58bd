// Build-time connection settings (vite.config.ts fills them; the defaults point at the local devstack).
export const WEB_ORIGIN: string = import.meta.env.WEB_ORIGIN
export const BACKEND_URL: string = import.meta.env.BACKEND_URL
export const BACKEND_PUBLISHABLE_KEY: string = import.meta.env.BACKEND_PUBLISHABLE_KEY
