/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly WEB_ORIGIN: string
  readonly BACKEND_URL: string
  readonly BACKEND_PUBLISHABLE_KEY: string
}
