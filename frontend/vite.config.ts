import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'
import { readFileSync } from 'node:fs'

// Connection settings and the seller's identity are fixed at build time (the launcher reads nothing at run time).
// The defaults are the development values of cmake/Settings.cmake, the one source the C++ build uses too; a release
// build sets them all in the environment (scripts/lib/frontend-settings.sh).
const cmakeSettings = readFileSync(new URL('../cmake/Settings.cmake', import.meta.url), 'utf8')
function developmentValue(name: string): string {
  const m = cmakeSettings.match(new RegExp(`"${name}\\|(.*)\\|[^|"]*"`))
  if (!m) throw new Error(`cmake/Settings.cmake has no development value for ${name}`)
  return m[1]!
}

const settings = {
  WEB_ORIGIN: process.env.WEB_ORIGIN ?? developmentValue('TANVO_WEB_ORIGIN'),
  BACKEND_URL: process.env.BACKEND_URL ?? developmentValue('TANVO_BACKEND_URL'),
  BACKEND_PUBLISHABLE_KEY: process.env.BACKEND_PUBLISHABLE_KEY ?? developmentValue('TANVO_BACKEND_PUBLISHABLE_KEY'),
  SELLER_NAME: process.env.SELLER_NAME ?? developmentValue('TANVO_SELLER_NAME'),
  SELLER_ADDRESS: process.env.SELLER_ADDRESS ?? developmentValue('TANVO_SELLER_ADDRESS'),
  SELLER_EMAIL: process.env.SELLER_EMAIL ?? developmentValue('TANVO_SELLER_EMAIL'),
  SECURITY_CONTACT: process.env.SECURITY_CONTACT ?? developmentValue('TANVO_SECURITY_CONTACT'),
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: Object.fromEntries(
    Object.entries(settings).map(([k, v]) => [`import.meta.env.${k}`, JSON.stringify(v)]),
  ),
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script, so no lazy chunks: the launcher embeds it and serves it from memory, and its first screen needs
    // nearly all of it (the session gate uses the backend client at once). A start-up chunk would only paint a
    // loading line sooner, not the screens after it.
    chunkSizeWarningLimit: 1024,
  },
  // The launcher's development build loads this server instead of the embedded files.
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
})
