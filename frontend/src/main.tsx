import './fonts'
import './index.css'
import './app/boot'
import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { Root } from './app/Root'

const container = document.getElementById('root')
if (container) {
  // The boundaries (the window's, the pages', the panels') write what they catch to the client log themselves.
  createRoot(container, { onCaughtError: () => {} }).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  )
}
