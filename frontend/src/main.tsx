import './fonts'
import './index.css'
import './app/boot'
import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { Root } from './app/Root'

const container = document.getElementById('root')
if (container) {
  // The page's and panels' boundaries write what they catch to the client log themselves.
  createRoot(container, { onCaughtError: () => {} }).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  )
}
