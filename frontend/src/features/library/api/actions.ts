// The frontend's actions on local tools. They show nothing themselves: they fail with an error whose message is
// the text to show, and keep InstallsStore in step.
import { invoke, IpcError, LogLevel, writeLog } from '../../../platform'
import { WEB_ORIGIN } from '../../../lib/settings'
import { installRuns, InstallsStore, readInstallPath, toolStarters, trayTitles, type InstallRun } from '../stores/installs'
import type { InstallManifest } from '../types'
import { downloadRefusedText, installFailureText, launchFailureText, NO_DOWNLOAD_TEXT } from './failureTexts'
import { deviceFetch, getAccessToken, getDeviceToken, signedInUserId } from './account'

export const NETWORK_PROTECTION_PREFIX = 'NETWORK_PROTECTION_REQUIRED:'
export const TOOL_INTEGRITY_PREFIX = 'TOOL_INTEGRITY:'
export const REINSTALL_PREFIX = 'REINSTALL_REQUIRED:'
export const INTEGRITY_MESSAGE =
  'This app changed its own program files since it was installed (for example by updating itself). Reinstall it from Tanvo to get the reviewed version.'
export const NO_BUILD_MESSAGE = NO_DOWNLOAD_TEXT
export const NOT_INSTALLED_MESSAGE = 'Tool is not installed'

/** A launch refused because the tool's network protection is not in place; the screens offer to set it up. */
export class NetworkProtectionRequiredError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'NetworkProtectionRequiredError'
  }
}

const USER_FACING_CODES = new Set(['TERMS_ACCEPTANCE_REQUIRED', 'CRA_NOT_AVAILABLE_IN_EU', 'RESIDENCE_COUNTRY_REQUIRED'])

/** The server's own text for the refusals that are meant for the user, else null. */
export function downloadApiError(body: unknown): Error | null {
  if (!body || typeof body !== 'object') return null
  const { code, error } = body as { code?: unknown; error?: unknown }
  if (typeof code === 'string' && USER_FACING_CODES.has(code) && typeof error === 'string' && error) return new Error(error)
  return null
}

/** The (os, arch) the build-manifest URL names, read from the user agent. */
export function clientPlatform(userAgent: string = globalThis.navigator?.userAgent ?? ''): { os: string; arch: string } {
  const ua = userAgent.toLowerCase()
  const os = ua.includes('win') ? 'windows' : ua.includes('mac') ? 'macos' : 'linux'
  const arch = ua.includes('arm64') || ua.includes('aarch64') ? 'aarch64' : 'x86_64'
  return { os, arch }
}

export function buildManifestUrl(toolId: string, buildVersion: string, platform = clientPlatform()): string {
  const query = new URLSearchParams({ os: platform.os, arch: platform.arch })
  return `${WEB_ORIGIN}/api/tools/${encodeURIComponent(toolId)}/build/${encodeURIComponent(buildVersion)}/manifest?${query}`
}

// The backend's answer to install_build once cancel_download stopped it.
const CANCELLED_TEXT = 'cancelled'
export const INSTALL_CANCELLED_MESSAGE = 'Download cancelled'

/** An installation the user cancelled; the screens show it as a neutral note, not as an error. */
export class InstallCancelledError extends Error {
  constructor() {
    super(INSTALL_CANCELLED_MESSAGE)
    this.name = 'InstallCancelledError'
  }
}

function info(message: string): void {
  void writeLog(LogLevel.Info, message).catch(() => {})
}

interface DownloadAnswer {
  build_id?: unknown
  build_version?: unknown
  version?: unknown
  slug?: unknown
}

const text = (v: unknown): string | undefined => (typeof v === 'string' && v ? v : undefined)

/**
 * Installs the newest build of a tool (first install, reinstall and update alike); gives its install record. While
 * the tool is being installed, a second call joins that installation instead of starting another (an install link
 * during the daily update, a second click).
 */
export function startInstall(toolId: string, title: string, version: string): Promise<InstallManifest> {
  const joined = installRuns.get(toolId)
  if (joined && !joined.cancelled) return joined.done
  const run = { cancelled: false } as InstallRun
  run.done = install(toolId, title, version, run).finally(() => {
    if (installRuns.get(toolId) === run) installRuns.delete(toolId)
  })
  installRuns.set(toolId, run)
  return run.done
}

async function install(toolId: string, title: string, version: string, run: InstallRun): Promise<InstallManifest> {
  const store = () => InstallsStore.getState()
  // Looked at after every wait: a cancel at any stage stops the run before it goes on, above all before install_build.
  const goOn = () => {
    if (run.cancelled) throw new InstallCancelledError()
  }
  let stage = 'auth'
  try {
    store().set(toolId, { toolTitle: title, version, state: 'queued', downloaded: 0, total: null, speedBps: 0, error: undefined })
    info(`[startInstall] tool=${toolId} version=${version} API_BASE=${WEB_ORIGIN}`)
    const accessToken = await getAccessToken()
    goOn()
    stage = 'download'
    // A 401 fails inside the request, as "Session expired", reported once to the session gate.
    const res = await deviceFetch(`/api/tools/${encodeURIComponent(toolId)}/download`, { token: accessToken })
    goOn()
    info(`[startInstall] download response status=${res.status}`)
    if (!res.ok) {
      stage = `download ${res.status}: ${(res.text || '(no body)').slice(0, 300)}`
      throw downloadApiError(res.json()) ?? new Error(downloadRefusedText(res.status))
    }
    const deviceToken = await getDeviceToken()
    goOn()
    const answer = (res.json() ?? {}) as DownloadAnswer
    info(`[startInstall] download ok: build_id=${String(answer.build_id)} build_version=${String(answer.build_version)} slug=${String(answer.slug)}`)
    if (!text(answer.build_id)) throw new Error(NO_BUILD_MESSAGE)
    const installVersion = text(answer.version) ?? version
    const installRoot = await readInstallPath()
    goOn()
    store().set(toolId, { state: 'running', version: installVersion, movedAt: Date.now() })
    const manifestUrl = buildManifestUrl(toolId, text(answer.build_version) ?? installVersion)
    info(`[startInstall] invoke install_build manifestUrl=${manifestUrl} installRoot=${installRoot ?? '(default)'}`)
    stage = 'install_build'
    // The argument object carries both tokens: it is never logged.
    const manifest = await invoke('install_build', {
      toolId,
      manifestUrl,
      authToken: accessToken,
      deviceToken,
      installRootOverride: installRoot,
    })
    info('[startInstall] install_build done')
    // Installed is installed, even when the cancel came too late; only the row that Cancel removed stays gone.
    store().setManifest(toolId, manifest)
    if (!run.cancelled) store().set(toolId, { state: 'done' })
    return manifest
  } catch (e) {
    // The user stopped it: an ordinary outcome, logged at info and not shown as a failure. Cancel removed the row
    // already; a newer installation of the tool may own it by now.
    if (run.cancelled || (stage === 'install_build' && e instanceof IpcError && e.message === CANCELLED_TEXT)) {
      if (!run.cancelled) store().remove(toolId)
      info(`[startInstall] cancelled for ${toolId}`)
      throw new InstallCancelledError()
    }
    console.error(`[startInstall] ${stage} failed for ${toolId}:`, e)
    if (stage === 'install_build' && e instanceof IpcError) {
      // The launcher's own text named the failing step for the log; the user reads what happened and what to do.
      // The download's row stays as failed with that text, so the downloads panel says why it ended.
      const shown = installFailureText(e.message)
      store().set(toolId, { state: 'error', error: shown, speedBps: 0 })
      throw new Error(shown)
    }
    store().remove(toolId)
    throw e
  }
}

/** Starts an installed tool; the running flag follows with launch://start. */
export async function launchInstalledTool(toolId: string, slug: string, title?: string): Promise<void> {
  if (!InstallsStore.getState().manifests.has(toolId)) throw new Error(NOT_INSTALLED_MESSAGE)
  if (title) trayTitles.set(toolId, title)
  // Before the launch: its start and even its exit may come before the command answers.
  toolStarters.set(toolId, await signedInUserId().catch(() => null))
  try {
    await invoke('launch_tool', { toolId, toolSlug: slug })
  } catch (e) {
    if (!(e instanceof IpcError)) throw e
    const msg = e.message
    if (msg.startsWith(NETWORK_PROTECTION_PREFIX)) throw new NetworkProtectionRequiredError(msg.slice(NETWORK_PROTECTION_PREFIX.length))
    if (msg.startsWith(TOOL_INTEGRITY_PREFIX)) {
      console.error(`[launcher] tool_integrity_violation ${toolId} ${msg.slice(TOOL_INTEGRITY_PREFIX.length)}`)
      throw new Error(INTEGRITY_MESSAGE)
    }
    if (msg.startsWith(REINSTALL_PREFIX)) throw new Error(msg.slice(REINSTALL_PREFIX.length))
    console.error(`[launcher] launch failed for ${toolId}:`, msg)
    throw new Error(launchFailureText(msg))
  }
}

/** Installs the network guard when it does not answer; fails with the launcher's protection sentence. */
export async function setupNetworkProtection(toolId: string, slug: string): Promise<void> {
  await invoke('setup_network_protection', { toolId, toolSlug: slug })
}

/** Stops a running installation and forgets its entry; "no active download" is not an error here. */
export async function cancelInstall(toolId: string): Promise<void> {
  const run = installRuns.get(toolId)
  if (run) run.cancelled = true
  try {
    await invoke('cancel_download', { toolId })
  } catch {
    // nothing ran: the entry goes all the same
  }
  InstallsStore.getState().remove(toolId)
}

/** Removes an installed tool; a failure leaves the store as it was. */
export async function uninstallInstalledTool(toolId: string): Promise<void> {
  await invoke('uninstall_tool', { toolId })
  InstallsStore.getState().setManifest(toolId, null)
  InstallsStore.getState().remove(toolId)
}
