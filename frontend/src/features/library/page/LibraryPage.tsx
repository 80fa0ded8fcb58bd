import { useRef, useState, type ReactNode } from 'react'
import { Button, Icon, TabButton, cx, useDismiss, type IconName, EmptyState, SectionLabel } from '../../../components'
import { openUrl } from '../../../platform'
import { WEB_ORIGIN } from '../../../lib/settings'
import { creatorMessagesUrl } from '../../account'
import { useLastOpened, useLibrary, useToolBySlug, type LibraryEntry, categoryLabel, ToolImage } from '../../catalogue'
import { RichHtml, markdownToHtml, openExternalLink } from '../../content'
import { navigate, useRoute } from '../../shell/stores'
import { InstallProgress, libraryNote, ToolActionNotices, useToolActions, type ToolActions } from '../components/ToolActions'
import { formatBytes } from '../format'
import { useInstalls } from '../stores/installs'
import { emptyListText, entryHasUpdate, itemCountText, lastOpenedText, LIBRARY_TABS, libraryView, type LibraryTab } from './libraryView'

const openExternal = (url: string) => void openUrl(url).catch(() => {})

export function LibraryGroupHeader({ label, count }: { label: string; count: number }) {
  return (
    <div className="flex items-center justify-between">
      <SectionLabel>{label}</SectionLabel>
      <SectionLabel>{String(count)}</SectionLabel>
    </div>
  )
}

export function InfoStat({ label, value, mono = false }: { label: string; value: string; mono?: boolean }) {
  return (
    <div className="flex flex-col gap-0.5">
      <span className="text-xs text-muted">{label}</span>
      <span className={cx('text-sm font-semibold', mono && 'font-mono')}>{value}</span>
    </div>
  )
}

export function MenuItem({ icon, danger = false, onClick, children }: { icon: IconName; danger?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      role="menuitem"
      onClick={onClick}
      className={cx('flex w-full items-center gap-2.5 px-3 py-2 text-left text-sm hover:bg-surface', danger ? 'text-danger' : 'text-text-soft hover:text-text')}
    >
      <Icon name={icon} size={16} />
      {children}
    </button>
  )
}

/** A three-dot button with its pop-up menu; each item closes the menu before it acts. */
function MoreMenu({ label, up = false, items }: { label: string; up?: boolean; items: Array<{ icon: IconName; text: string; danger?: boolean; onClick: () => void }> }) {
  const [open, setOpen] = useState(false)
  const box = useRef<HTMLDivElement>(null)
  useDismiss(open, box, () => setOpen(false))
  return (
    <div ref={box} className="relative">
      <button
        type="button"
        aria-label={label}
        title={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="grid size-9 place-items-center rounded-lg text-text-soft hover:bg-surface hover:text-text"
      >
        <Icon name="more" />
      </button>
      {open && (
        <div role="menu" aria-label={label} className={cx('surface-raised absolute right-0 z-30 min-w-[220px] overflow-hidden rounded-xl border border-border py-1', up ? 'bottom-full mb-2' : 'top-full mt-2')}>
          {items.map((item) => (
            <MenuItem
              key={item.text}
              icon={item.icon}
              danger={item.danger}
              onClick={() => {
                setOpen(false)
                item.onClick()
              }}
            >
              {item.text}
            </MenuItem>
          ))}
        </div>
      )}
    </div>
  )
}

export function LibraryFooter({ count, onGetMore }: { count: number; onGetMore: () => void }) {
  return (
    <div className="flex items-center justify-between gap-2 border-t border-border px-3 py-2.5 text-xs text-text-soft">
      <span>{itemCountText(count)}</span>
      <div className="flex items-center gap-1">
        <button type="button" onClick={onGetMore} className="text-primary underline-offset-4 hover:underline">
          Get more
        </button>
        <MoreMenu label="More library actions" up items={[{ icon: 'external', text: 'Withdraw from contract', onClick: () => openExternal(`${WEB_ORIGIN}/withdraw`) }]} />
      </div>
    </div>
  )
}

function Dot({ kind }: { kind: 'Running' | 'Update ready' }) {
  return <span role="img" aria-label={kind} title={kind} className={cx('size-2 shrink-0 rounded-full', kind === 'Running' ? 'bg-ok' : 'bg-accent')} />
}

function LibraryRow({ entry, selected, installed, running, update }: { entry: LibraryEntry; selected: boolean; installed: boolean; running: boolean; update: boolean }) {
  const tool = entry.tools
  return (
    <button
      type="button"
      aria-label={tool.title}
      aria-current={selected ? 'true' : undefined}
      onClick={() => navigate({ id: 'library', slug: tool.slug })}
      className={cx('flex w-full items-center gap-3 rounded-lg px-3 py-1.5 text-left text-sm', selected ? 'bg-surface' : 'hover:bg-surface/60')}
    >
      <span aria-hidden="true" className="relative size-[30px] shrink-0 overflow-hidden rounded-md bg-surface">
        <ToolImage tool={tool} title={tool.title} variant="icon" letterClassName="text-[18px]" />
      </span>
      <span className={cx('min-w-0 flex-1 truncate', selected ? 'font-medium text-primary' : installed ? 'text-text' : 'text-muted')}>{tool.title}</span>
      {running ? <Dot kind="Running" /> : update ? <Dot kind="Update ready" /> : null}
    </button>
  )
}

function ItemBanner({ tool, note }: { tool: LibraryEntry['tools']; note: string | null }) {
  const category = categoryLabel(tool.categories?.[0])
  return (
    <div className="relative h-[210px] shrink-0 overflow-hidden lg:h-[270px]">
      <ToolImage tool={tool} title={tool.title} logoStyle="tile" className={tool.cover_url ? undefined : 'scale-110 opacity-60 blur-2xl'} />
      <div aria-hidden="true" className="absolute inset-0" style={{ background: 'linear-gradient(to top, var(--color-bg) 12%, transparent 70%)' }} />
      <div className="absolute bottom-5 left-6 flex items-end gap-4">
        <span className="relative size-[72px] shrink-0 overflow-hidden rounded-2xl bg-surface">
          <ToolImage tool={tool} title={tool.title} variant="icon" />
        </span>
        <div className="flex min-w-0 flex-col gap-1">
          <h1 className="truncate text-[32px] leading-tight font-semibold">{tool.title}</h1>
          <p className="flex gap-3 text-sm text-text-soft">
            {category && <span>{category}</span>}
            {note && <span className="text-accent">{note}</span>}
          </p>
        </div>
      </div>
    </div>
  )
}

/** The one big button: the install's progress, "Running", "Launch" or "Install". */
function MainAction({ actions }: { actions: ToolActions }) {
  if (actions.downloading) return <InstallProgress actions={actions} />
  if (actions.running)
    return (
      <Button size="lg" disabled>
        Running
      </Button>
    )
  if (actions.installed)
    return (
      <Button size="lg" disabled={actions.settling} loading={actions.launching} onClick={() => void actions.handleLaunch()}>
        <Icon name="play" size={16} />
        Launch
      </Button>
    )
  return (
    <Button size="lg" onClick={() => void actions.handleInstall()}>
      <Icon name="download" size={16} />
      Install
    </Button>
  )
}

function ItemFacts({ tool, actions, openedAt }: { tool: LibraryEntry['tools']; actions: ToolActions; openedAt: number | undefined }) {
  const menu = [
    { icon: 'external' as const, text: 'Contact the developer', onClick: () => openExternal(creatorMessagesUrl(WEB_ORIGIN, tool.id)) },
    ...(actions.installed
      ? [
          { icon: 'refresh' as const, text: 'Reinstall', onClick: () => void actions.handleInstall() },
          { icon: 'trash' as const, text: 'Uninstall', danger: true, onClick: () => actions.setConfirmUninstall(true) },
        ]
      : []),
  ]
  return (
    <div className="flex flex-wrap items-center gap-6">
      <MainAction actions={actions} />
      <InfoStat label="Last opened" value={lastOpenedText(openedAt)} />
      <InfoStat label="Version" value={actions.manifest?.version || tool.version || '-'} mono />
      {actions.manifest && <InfoStat label="Size" value={formatBytes(actions.manifest.size_bytes)} />}
      <div className="ml-auto flex items-center gap-1">
        <button
          type="button"
          aria-label="Store page"
          title="Store page"
          onClick={() => navigate({ id: 'detail', slug: tool.slug, from: 'library' })}
          className="grid size-9 place-items-center rounded-lg text-text-soft hover:bg-surface hover:text-text"
        >
          <Icon name="store" />
        </button>
        <MoreMenu label={`More actions for ${tool.title}`} items={menu} />
      </div>
    </div>
  )
}

/** The selected tool: banner, main action, facts, menus, notices, update bar and the newest version's notes. */
export function LibraryItemPanel({ libraryEntry, openedAt }: { libraryEntry: LibraryEntry; openedAt: number | undefined }) {
  const tool = libraryEntry.tools
  const actions = useToolActions(tool)
  const record = useToolBySlug(tool.slug)
  const notes = record.data?.tool_versions?.[0]

  return (
    <article aria-label={tool.title} className="flex flex-col">
      <ItemBanner tool={tool} note={libraryNote(libraryEntry)} />
      <div className="flex flex-col gap-5 px-6 pt-2 pb-8">
        <ItemFacts tool={tool} actions={actions} openedAt={openedAt} />
        <ToolActionNotices actions={actions} title={tool.title} />
        {actions.updateAvailable && !actions.downloading && (
          <div className="flex items-center gap-3 rounded-xl border border-accent/40 bg-surface px-4 py-3 text-sm">
            <Icon name="download" size={16} className="text-accent" />
            <span className="flex-1 font-semibold">Version {tool.version} is ready.</span>
            <Button size="sm" onClick={() => void actions.handleInstall()}>
              Update now
            </Button>
          </div>
        )}
        {notes?.notes && (
          <section aria-labelledby="library-notes" className="flex flex-col gap-2">
            <h2 id="library-notes" className="text-base font-semibold">
              What&apos;s new in v{notes.version}
            </h2>
            <RichHtml html={markdownToHtml(notes.notes)} className="changelog-md text-sm text-text-soft" onClick={openExternalLink} />
          </section>
        )}
      </div>
    </article>
  )
}

function LibraryFilters({ search, onSearch, tab, onTab }: { search: string; onSearch: (text: string) => void; tab: LibraryTab; onTab: (tab: LibraryTab) => void }) {
  return (
    <div className="flex flex-col gap-3 p-3">
      <label className="flex items-center gap-2 rounded-lg border border-border px-2.5 py-1.5 text-text-soft focus-within:border-primary">
        <Icon name="search" size={16} />
        <input
          type="search"
          aria-label="Search your library"
          placeholder="Search your library"
          value={search}
          onChange={(e) => onSearch(e.target.value)}
          className="min-w-0 flex-1 bg-transparent text-sm text-text outline-none placeholder:text-muted"
        />
      </label>
      <div className="flex gap-4">
        {LIBRARY_TABS.map((t) => (
          <TabButton key={t.id} active={tab === t.id} onClick={() => onTab(t.id)}>
            {t.label}
          </TabButton>
        ))}
      </div>
    </div>
  )
}

/** One titled group of the list; an empty group shows nothing. */
function LibraryGroup({ label, entries, row }: { label: string; entries: readonly LibraryEntry[]; row: (entry: LibraryEntry) => ReactNode }) {
  if (entries.length === 0) return null
  return (
    <>
      <LibraryGroupHeader label={label} count={entries.length} />
      <ul aria-label={label}>{entries.map(row)}</ul>
    </>
  )
}

/** The route "library": the user's tools with tabs and search, and the selected tool's panel. */
export function LibraryPage() {
  const library = useLibrary()
  const lastOpened = useLastOpened()
  const manifests = useInstalls((s) => s.manifests)
  const running = useInstalls((s) => s.running)
  const route = useRoute()
  const [search, setSearch] = useState('')
  const [tab, setTab] = useState<LibraryTab>('all')

  if (!library.data) {
    // Until an answer came the page says it is loading; "No tools yet" only ever follows an empty answer.
    if (library.error) {
      return (
        <EmptyState
          title="Couldn't load your library"
          hint={library.error}
          action={<Button onClick={library.reload}>Try again</Button>}
        />
      )
    }
    return (
      <p role="status" className="px-6 py-16 text-center text-sm text-text-soft">
        Loading your library…
      </p>
    )
  }
  const view = libraryView(library.data, manifests, tab, search, route.id === 'library' ? route.slug : undefined)
  if (view.items.length === 0) {
    return (
      <EmptyState
        title="No tools yet"
        hint="Purchased tools and your own published apps show up here."
        action={<Button onClick={() => navigate({ id: 'store' })}>Browse the store</Button>}
      />
    )
  }

  const row = (entry: LibraryEntry) => (
    <li key={entry.id}>
      <LibraryRow
        entry={entry}
        selected={entry === view.selected}
        installed={manifests.has(entry.tools.id)}
        running={running.get(entry.tools.id) === true}
        update={entryHasUpdate(entry, manifests)}
      />
    </li>
  )

  return (
    <div className="flex h-full min-h-0">
      <aside aria-label="Your library" className="flex w-[230px] shrink-0 flex-col border-r border-border lg:w-[270px]">
        <LibraryFilters search={search} onSearch={setSearch} tab={tab} onTab={setTab} />
        <div className="tanvo-scroll min-h-0 flex-1 overflow-y-auto pb-2">
          <LibraryGroup label="Installed" entries={view.installed} row={row} />
          <LibraryGroup label="Not installed" entries={view.notInstalled} row={row} />
          {view.installed.length === 0 && view.notInstalled.length === 0 && <p className="px-3 py-4 text-sm text-text-soft">{emptyListText(tab, search)}</p>}
        </div>
        <LibraryFooter count={view.items.length} onGetMore={() => navigate({ id: 'store' })} />
      </aside>
      <div className="tanvo-scroll min-w-0 flex-1 overflow-y-auto">
        {view.selected && <LibraryItemPanel key={view.selected.id} libraryEntry={view.selected} openedAt={lastOpened.data?.get(view.selected.tools.id)} />}
      </div>
    </div>
  )
}
