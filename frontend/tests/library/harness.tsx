// One tool's actions and the downloads panel alone, built with the app's own Vite config and served under the
// launcher's policy: a stand-in for the library panel and the product page, which use the same pieces. The tool
// comes from the query (?id=&slug=&title=&version=).
import '../../src/index.css'
import { createRoot } from 'react-dom/client'
import { StrictMode } from 'react'
import { Button } from '../../src/components'
import {
  DownloadsPanel,
  InstallProgress,
  InstallsStore,
  listenInstallEvents,
  ToolActionNotices,
  useToolActions,
  type ActionTool,
} from '../../src/features/library'

const q = new URLSearchParams(location.search)
const tool: ActionTool = { id: q.get('id') ?? 'beta-tool', slug: q.get('slug') ?? 'beta', title: q.get('title') ?? 'Beta Tool', version: q.get('version') }

function ToolPanel() {
  const a = useToolActions(tool)
  return (
    <section aria-label={tool.title} className="flex flex-col gap-3 p-4">
      {a.downloading ? (
        <InstallProgress actions={a} />
      ) : a.running ? (
        <Button disabled>Running</Button>
      ) : a.installed ? (
        <Button onClick={() => void a.handleLaunch()}>Launch</Button>
      ) : (
        <Button onClick={() => void a.handleInstall()}>Install</Button>
      )}
      {a.updateAvailable && !a.downloading && <Button onClick={() => void a.handleInstall()}>Update now</Button>}
      {a.installed && (
        <Button variant="ghost" aria-label="Uninstall tool" onClick={() => a.setConfirmUninstall(true)}>
          Uninstall
        </Button>
      )}
      <ToolActionNotices actions={a} title={tool.title} />
    </section>
  )
}

void listenInstallEvents()
void InstallsStore.getState().hydrate()

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <main>
      <ToolPanel />
      <aside aria-label="Downloads">
        <DownloadsPanel />
      </aside>
    </main>
  </StrictMode>,
)
