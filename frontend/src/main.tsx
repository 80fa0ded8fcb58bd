import './fonts'
import './index.css'
import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { Root } from './app/Root'
import { checkGpuRendering, initClientLog } from './features/shell'

// The client log comes first, so that everything after it (the GPU check's warning included) is reported.
void initClientLog().finally(() => checkGpuRendering())

const container = document.getElementById('root')
if (container) {
  createRoot(container).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  )
}
