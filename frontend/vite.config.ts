import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

// Connection settings are fixed at build time (the launcher reads nothing at run time). The defaults are the
// development values that point at the local devstack; a release build sets all three in the environment.
const settings = {
  WEB_ORIGIN: process.env.WEB_ORIGIN ?? 'http://127.0.0.1:47880',
  BACKEND_URL: process.env.BACKEND_URL ?? 'http://127.0.0.1:47881',
  BACKEND_PUBLISHABLE_KEY: process.env.BACKEND_PUBLISHABLE_KEY ?? 'devstack-publishable-key',
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: Object.fromEntries(
    Object.entries(settings).map(([k, v]) => [`import.meta.env.${k}`, JSON.stringify(v)]),
  ),
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  // The launcher's development build loads this server instead of the embedded files.
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
})
