import { useEffect, useRef, useState } from 'react'
import { Button, Icon, cx, EmptyState } from '../../../../components'
import { WEB_ORIGIN } from '../../../../lib/settings'
import { CartStore, creatorMessagesUrl, legalParties, securityUpdateText, WARRANTY_TEXT } from '../../../account'
import { useOwnsTool, useToolBySlug, type ToolRecord, categoryLabel, LoadFailure, LoadingState, PlatformList, ToolImage } from '../../../catalogue'
import { MediaGallery, ProductDescription, RichHtml, SafetyNotes, markdownToHtml, openExternalLink } from '../../../content'
import { InstallProgress, ToolActionNotices, useToolActions, type ToolActions } from '../../components/ToolActions'
import { formatBytes } from '../../format'
import { navigate, PanelStore, type Route, ageAllowed, useAgeLimit } from '../../../shell/stores'
import { reviewScoreText, systemRequirementsText, togglesCinema, versionDate } from '../product'
import { AgeLimitPrompt, AgeRatingLine, DetailRow, EuResponsibleNote, MakerRows, openInBrowser, PriceBlock } from './pieces'

export interface ProductDetailPageProps {
  slug: string
  /** The route the Back button returns to. */
  from?: Route['from']
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e))

function SmallHeading({ children }: { children: string }) {
  return <h2 className="mb-2 text-xs font-semibold tracking-wide text-muted uppercase">{children}</h2>
}

function SectionHeading({ children }: { children: string }) {
  return <h2 className="mb-3 text-[17px] font-semibold text-text">{children}</h2>
}

function WhatsNew({ versions }: { versions: ToolRecord['tool_versions'] }) {
  const [all, setAll] = useState(false)
  if (versions.length === 0) return null
  const shown = all ? versions : versions.slice(0, 1)
  return (
    <section aria-label="What's new" className="mt-10">
      <SectionHeading>What's new</SectionHeading>
      <ul className="flex flex-col gap-4">
        {shown.map((v, i) => (
          <li key={`${v.version}:${i}`} className="text-sm text-text-soft">
            <p>
              <strong className="text-text">{`v${v.version}`}</strong> {versionDate(v.created_at)}
            </p>
            {v.notes && <RichHtml html={markdownToHtml(v.notes)} className="changelog-md mt-1" onClick={openExternalLink} />}
          </li>
        ))}
      </ul>
      {versions.length > 1 && (
        <div className="mt-3">
          <Button variant="ghost" size="sm" onClick={() => setAll((a) => !a)}>
            {all ? 'Hide older versions' : `Older versions (${versions.length - 1})`}
          </Button>
        </div>
      )}
    </section>
  )
}

function SystemRequirements({ value }: { value: unknown }) {
  const text = systemRequirementsText(value)
  if (text === null) return null
  return (
    <section aria-label="System requirements" className="mt-10">
      <SectionHeading>System requirements</SectionHeading>
      <p className="text-sm whitespace-pre-wrap text-text-soft">{text}</p>
    </section>
  )
}

/** What an owner can do: launch, install, update, reinstall, uninstall, and reach the developer. */
function OwnedActions({ tool, actions }: { tool: ToolRecord; actions: ToolActions }) {
  return (
    <div className="flex flex-col gap-3">
      <p className="flex items-center gap-2 text-sm text-ok">
        <Icon name="check" size={16} />
        You own this tool
      </p>
      {actions.installed ? (
        <>
          <Button size="lg" className="w-full" disabled={actions.running || actions.settling} loading={actions.launching} onClick={() => void actions.handleLaunch()}>
            {actions.running ? (
              'Running'
            ) : (
              <>
                <Icon name="play" size={16} />
                Launch
              </>
            )}
          </Button>
          <div className="flex flex-wrap gap-x-5 gap-y-2">
            <Button variant="ghost" onClick={() => void actions.handleInstall()}>
              {actions.updateAvailable ? `Update to v${tool.version}` : 'Reinstall'}
            </Button>
            <Button variant="ghost" onClick={() => actions.setConfirmUninstall(true)}>
              Uninstall
            </Button>
          </div>
        </>
      ) : (
        <Button size="lg" className="w-full" onClick={() => void actions.handleInstall()}>
          <Icon name="download" size={16} />
          Install
        </Button>
      )}
      <div>
        <Button variant="ghost" onClick={() => openInBrowser(creatorMessagesUrl(WEB_ORIGIN, tool.id))}>
          Support
        </Button>
      </div>
    </div>
  )
}

/** What someone who does not own the tool sees: its price and the way into the cart. */
function BuyActions({ tool, actions }: { tool: ToolRecord; actions: ToolActions }) {
  const [adding, setAdding] = useState(false)
  const inCart = CartStore((s) => s.items.some((i) => i.tool_id === tool.id))
  const addingNow = useRef(false)
  const addToCart = async () => {
    if (addingNow.current) return
    addingNow.current = true
    setAdding(true)
    actions.setActionError(null)
    try {
      await CartStore.getState().add(tool.id)
      PanelStore.getState().show('cart')
    } catch (e) {
      actions.setActionError(messageOf(e))
    } finally {
      addingNow.current = false
      setAdding(false)
    }
  }
  return (
    <div className="flex flex-col gap-3">
      <PriceBlock tool={tool} />
      {/* Once added, the button says so and leads to the cart instead of adding the tool again. */}
      {inCart && !adding ? (
        <Button size="lg" className="w-full" onClick={() => PanelStore.getState().show('cart')}>
          <Icon name="check" size={16} />
          In your cart
        </Button>
      ) : (
        <Button size="lg" className="w-full" disabled={adding} onClick={() => void addToCart()}>
          {adding ? 'Adding…' : 'Add to cart'}
        </Button>
      )}
    </div>
  )
}

// Mounted only once the tool is known, so that the ownership query starts with its id and takes the cached owned
// ids as its first answer.
function PurchaseCard({ tool, actions }: { tool: ToolRecord; actions: ToolActions }) {
  const owns = useOwnsTool(tool.id)
  const reloadOwns = owns.reload
  // A purchase finished in the browser shows as soon as the user comes back to the window.
  useEffect(() => {
    window.addEventListener('focus', reloadOwns)
    return () => window.removeEventListener('focus', reloadOwns)
  }, [reloadOwns])

  let content
  if (owns.data === undefined && owns.loading) content = <div aria-hidden="true" className="h-11 animate-pulse rounded-lg bg-surface" />
  else if (actions.downloading) content = <InstallProgress actions={actions} />
  else if (owns.data === true) content = <OwnedActions tool={tool} actions={actions} />
  else content = <BuyActions tool={tool} actions={actions} />

  return (
    <section aria-label="Get this tool" className="flex flex-col gap-4 rounded-2xl border border-border bg-warm-bg p-5">
      {content}
      <ToolActionNotices actions={actions} title={tool.title} />
    </section>
  )
}

function Details({ tool, actions }: { tool: ToolRecord; actions: ToolActions }) {
  return (
    <section aria-label="Details" className="mt-6">
      <SmallHeading>Details</SmallHeading>
      <dl>
        {tool.version && <DetailRow label="Version" value={`v${tool.version}`} />}
        {tool.platforms?.length > 0 && <DetailRow label="Runs on" value={<PlatformList platforms={tool.platforms} />} />}
        {actions.manifest && <DetailRow label="Size" value={formatBytes(actions.manifest.size_bytes)} />}
        {actions.manifest && <DetailRow label="Installed" value={`v${actions.manifest.version}`} />}
        <MakerRows maker={tool.users} />
      </dl>
    </section>
  )
}

function SecurityUpdates({ tool }: { tool: ToolRecord }) {
  const free = !(tool.price_eur > 0)
  return (
    <section aria-label="Security updates" className="mt-6">
      <SmallHeading>Security updates</SmallHeading>
      <ul className="list-disc pl-5 text-[13px] text-text-soft">
        <li>{securityUpdateText(tool.security_updates_until, new Date(), free)}</li>
      </ul>
      <p className="mt-2 text-xs text-muted">{WARRANTY_TEXT}</p>
    </section>
  )
}

function Header({ tool, slug, cinema, onToggleCinema }: { tool: ToolRecord; slug: string; cinema: boolean; onToggleCinema(): void }) {
  const category = categoryLabel(tool.categories?.[0])
  const maker = legalParties(tool.users).manufacturer?.name || tool.users?.username || null
  const score = reviewScoreText(tool.review_score)
  return (
    <div className={cx('mt-5 grid gap-8', cinema ? 'grid-cols-1' : 'grid-cols-1 lg:grid-cols-12')}>
      <div className={cx('flex flex-col gap-3', !cinema && 'lg:col-span-5')}>
        {category && <p className="text-sm font-medium text-accent-text">{category}</p>}
        <div className="flex items-center gap-3.5">
          {tool.logo_url && (
            <span className="relative size-14 shrink-0 overflow-hidden rounded-xl bg-bg">
              <ToolImage tool={tool} title={tool.title} variant="icon" />
            </span>
          )}
          <h1 className="text-[34px] leading-tight font-semibold tracking-[-0.02em] text-text">{tool.title}</h1>
        </div>
        {tool.description && <p className={cx('text-[15px] text-text-soft', cinema ? 'max-w-[60ch]' : 'max-w-[36ch]')}>{tool.description}</p>}
        <AgeRatingLine tool={tool} slug={slug} />
        {(score || maker) && (
          <p className="flex flex-wrap gap-x-3 text-sm">
            {score && <span className="text-accent-text">{score}</span>}
            {maker && <span className="text-text-soft">{`by ${maker}`}</span>}
          </p>
        )}
      </div>
      <div className={cx(!cinema && 'lg:col-span-7')}>
        <MediaGallery title={tool.title} media={tool.tool_media ?? []} coverUrl={tool.cover_url} cinema={cinema} onToggleCinema={onToggleCinema} />
      </div>
    </div>
  )
}

/** The product page of one catalogue tool; the shell builds a new one for every slug. */
export function ProductDetailPage({ slug, from }: ProductDetailPageProps) {
  const query = useToolBySlug(slug)
  const limit = useAgeLimit()
  const tool = query.data ?? null
  const actions = useToolActions(tool)
  const [cinema, setCinema] = useState(false)

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (togglesCinema(e)) setCinema((c) => !c)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])

  let body = null
  if (query.error !== null && query.unreachable) {
    body = <LoadFailure onRetry={query.reload} />
  } else if (query.error !== null) {
    body = <EmptyState title="Tool not found" hint={query.error} />
  } else if (query.loading) {
    body = <LoadingState label="Loading the tool…" rows={1} />
  } else if (tool && !ageAllowed(tool.age_rating, limit)) {
    body = <AgeLimitPrompt rating={tool.age_rating ?? 0} limit={limit ?? 0} />
  } else if (tool) {
    body = (
      <>
        <Header tool={tool} slug={slug} cinema={cinema} onToggleCinema={() => setCinema((c) => !c)} />
        <div className="mt-10 grid grid-cols-1 gap-10 lg:grid-cols-[minmax(0,1fr)_300px]">
          <div className="min-w-0">
            <ProductDescription tool={tool} />
            <WhatsNew versions={tool.tool_versions ?? []} />
            <SystemRequirements value={tool.system_requirements} />
            <div className="mt-10">
              <SafetyNotes notes={tool.safety_notes} />
            </div>
            <EuResponsibleNote maker={tool.users} />
          </div>
          <aside aria-label="Purchase and details">
            <PurchaseCard tool={tool} actions={actions} />
            <Details tool={tool} actions={actions} />
            <SecurityUpdates tool={tool} />
          </aside>
        </div>
      </>
    )
  }

  return (
    <div className="mx-auto w-full max-w-[1240px] px-7 pt-5 pb-12">
      <Button variant="ghost" size="sm" onClick={() => navigate({ id: from ?? 'store' })}>
        <Icon name="left" size={16} />
        Back
      </Button>
      {body}
    </div>
  )
}
