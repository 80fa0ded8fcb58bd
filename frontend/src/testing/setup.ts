import '@testing-library/jest-dom/vitest'
import { cleanup } from '@testing-library/react'
import { afterEach } from 'vitest'
import { forgetSettingsHandles } from '../lib/settingsFile'

afterEach(() => {
  forgetSettingsHandles()
  // Files that run under the node environment have no document.
  if (typeof window === 'undefined') return
  cleanup()
  delete window.__TANVO_IPC__
})
