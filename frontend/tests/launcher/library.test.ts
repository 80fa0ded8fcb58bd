// Installing and starting a demo tool with the library page's buttons in the real launcher against a devstack on
// the build's fixed ports: the page asks the download API, the launcher's download and launch events reach the
// installs store (the downloads panel shows the installation), and the tool's exit is reported as play time for
// the signed-in demo account. A JAR tool runs in java, an enforced
// tool without a guard never starts, the sign-in listener hands its query to the page, and the removal of all
// local data leaves none behind.
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
// @ts-expect-error the devstack is plain JavaScript without typings
import { DEMO_CATALOGUE } from '../../../devstack/lib/demo-catalogue.js'
import { signInDemo } from '../rig/devstackAccount'
import { buildDir, fixedDevstack, WEB_ORIGIN } from './fixedDevstack'
import { startLauncher, storeSignedIn, until, type LauncherSession } from './webdriver'

const binary = path.join(buildDir, 'tanvo-launcher')

// A JAR whose main class sleeps and then exits with 7, so its exit code shows that the JVM ran our class.
function buildJar(): Buffer {
  const dir = mkdtempSync(path.join(tmpdir(), 'tanvo-jar-'))
  try {
    writeFileSync(path.join(dir, 'Probe.java'), 'public class Probe { public static void main(String[] a) throws Exception { Thread.sleep(3000); System.exit(7); } }\n')
    execFileSync('javac', ['Probe.java'], { cwd: dir })
    execFileSync('jar', ['cfe', 'probe.jar', 'Probe', 'Probe.class'], { cwd: dir })
    return readFileSync(path.join(dir, 'probe.jar'))
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

/**
 * The system browser of the launcher's HOME: a desktop entry that takes https links and writes each address it is
 * given to `opened` (the launcher hands links to the desktop's default handler).
 */
function browserStandIn(home: string): string {
  const opened = path.join(home, 'opened.txt')
  const script = path.join(home, 'browser.sh')
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
  chmodSync(script, 0o755)
  mkdirSync(path.join(home, '.local/share/applications'), { recursive: true })
  writeFileSync(
    path.join(home, '.local/share/applications/tanvo-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`,
  )
  writeFileSync(path.join(home, '.config/mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=tanvo-test-browser.desktop\n')
  return opened
}
const openedLinks = (file: string) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [])

const call = `const [cmd, args, done] = arguments;
  window.__TANVO_IPC__.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ error: e }))`

describe('a demo tool in the launcher', () => {
  let s: LauncherSession
  let ds: Awaited<ReturnType<typeof fixedDevstack>>
  let account: Awaited<ReturnType<typeof signInDemo>>
  let dataFolder = ''
  let opened = ''
  beforeAll(async () => {
    expect(existsSync(binary), `${binary} (build the launcher first)`).toBe(true)
    ds = await fixedDevstack()
    // Hello Tanvo's newest version notes link to a page on the web.
    const versions = [{ id: 'hello-links', tool_id: 'hello-tanvo', version: '1.0.0', notes: 'See the [full changelog](https://changes.tanvo.test/hello).', created_at: '2026-12-01T00:00:00.000Z' }]
    const seeded = await fetch(`${ds.backend}/__control/tables/seed`, { method: 'POST', body: JSON.stringify({ tool_versions: [...versions, ...(DEMO_CATALOGUE as { tool_versions: unknown[] }).tool_versions] }) })
    expect(seeded.ok).toBe(true)
    account = await signInDemo(ds)
    s = await startLauncher(binary, (folders) => {
      dataFolder = storeSignedIn(folders, account)
      opened = browserStandIn(folders.home)
    })
    // The signed-in shell stands and has registered the install listeners.
    await until('the signed-in shell', () => s.execute<boolean>("return !!document.querySelector('button[aria-label^=\"Downloads\"]')"))
  }, 60_000)
  afterAll(async () => {
    await s?.close()
    await ds?.stop()
  })

  it('installs and starts a tool from the library page, shows the installation and reports its exit', async () => {
    await s.executeAsync(`const done = arguments[0]; window.__exits = [];
      window.__TANVO_IPC__.listen('launch://exit', (e) => window.__exits.push(e.payload ?? e)).then(() => done(true))`)
    const button = (scope: string, text: string) =>
      `[...document.querySelectorAll('${scope} button')].find((b) => b.textContent.trim() === '${text}')`
    const click = async (scope: string, text: string, what: string) => {
      // A button that just changed its action stays disabled for a moment; a person waits for it too.
      await until(what, () => s.execute<boolean>(`const b = ${button(scope, text)}; return !!b && !b.disabled`))
      await s.execute(`${button(scope, text)}.click()`)
    }
    await click('nav[aria-label=Areas]', 'Library', 'the library area')
    await until('Hello Tanvo in the library', () =>
      s.execute<boolean>(`return [...document.querySelectorAll('aside[aria-label="Your library"] button')].some((b) => b.textContent.includes('Hello Tanvo'))`),
    )
    await s.execute(`[...document.querySelectorAll('aside[aria-label="Your library"] button')].find((b) => b.textContent.includes('Hello Tanvo')).click()`)
    const article = 'article[aria-label="Hello Tanvo"]'
    await click(article, 'Install', 'the Install button')
    await until('the finished installation', () => s.execute<boolean>(`return !!${button(article, 'Launch')}`))

    // The page asked the download API first, then the launcher fetched the manifest URL with both tokens.
    const { requests } = (await (await fetch(`${ds.api}/__control/log`)).json()) as { requests: Array<{ path: string; query: string; authorization: string | null; device: string | null }> }
    const paths = requests.map((r) => r.path)
    expect(paths.indexOf('/api/tools/hello-tanvo/download')).toBeGreaterThanOrEqual(0)
    expect(paths.indexOf('/api/tools/hello-tanvo/download')).toBeLessThan(paths.indexOf('/api/tools/hello-tanvo/build/1.0.0/manifest'))
    expect(requests.filter((r) => r.path === '/api/tools/hello-tanvo/build/1.0.0/manifest')).toEqual([
      expect.objectContaining({ query: '?os=linux&arch=x86_64', authorization: `Bearer ${account.session.access_token}`, device: account.deviceToken }),
    ])

    // The launcher's progress and done events made the installs store's entry; the downloads panel shows it.
    await s.execute("document.querySelector('button[aria-label^=\"Downloads\"]').click()")
    const panel = await until('the finished installation in the downloads panel', () =>
      s.execute<string | null>(`const d = document.querySelector('[role=dialog][aria-label=Downloads]'); return d && d.textContent.includes('Installed') ? d.textContent : null`),
    )
    expect(panel).toContain('Finished')
    await s.execute("document.querySelector('button[aria-label^=\"Downloads\"]').click()")

    const started = Date.now()
    await click(article, 'Launch', 'the Launch button')
    // The tray hears of the running tool, and after its exit the store reports the run for the signed-in account.
    await until('the running tool', async () => (await s.executeAsync<{ ok?: string[] }>(call, ['list_running', {}])).ok?.includes('hello-tanvo'))
    const exit = await until('the launch://exit event', () =>
      s.execute<{ tool_id: string; exit_code: number | null } | null>("return window.__exits.find((e) => e.tool_id === 'hello-tanvo') || null"),
    )
    expect(exit).toMatchObject({ tool_id: 'hello-tanvo', exit_code: 0 })
    const reports = await until(
      'the play-time report',
      async () => {
        const list = (await (await fetch(`${ds.api}/__control/library/playtime`)).json()) as Array<{ tool_id: string; user_id: string; playtime_ms: number }>
        return list.length ? list : null
      },
      20_000,
    )
    expect(reports).toHaveLength(1)
    expect(reports[0]).toMatchObject({ tool_id: 'hello-tanvo', user_id: account.session.user.id })
    expect(reports[0]!.playtime_ms).toBeGreaterThanOrEqual(4_000)
    expect(reports[0]!.playtime_ms).toBeLessThanOrEqual(Date.now() - started + 1_000)
  }, 60_000)

  it('a link in the version notes opens the browser once per click', async () => {
    const link = `[...document.querySelectorAll('article[aria-label="Hello Tanvo"] a')].find((a) => a.textContent === 'full changelog')`
    await until('the link in the version notes', () => s.execute<boolean>(`return !!${link}`))
    await s.execute(`${link}.click()`)
    await until('the browser', async () => openedLinks(opened).length > 0)
    // Both handlers would run within the same click; a second address would have come by now.
    await new Promise((r) => setTimeout(r, 1000))
    expect(openedLinks(opened)).toEqual(['https://changes.tanvo.test/hello'])
  }, 60_000)

  async function addAndInstall(toolId: string, build: Record<string, unknown>) {
    const added = await fetch(`${ds.api}/__control/build`, { method: 'POST', body: JSON.stringify({ toolId, ...build }) })
    expect(added.ok).toBe(true)
    const manifestUrl = `${WEB_ORIGIN}/api/tools/${toolId}/build/1.0.0/manifest?os=linux&arch=x86_64`
    const installed = await s.executeAsync<{ ok?: unknown; error?: string }>(call, [
      'install_build',
      { toolId, manifestUrl, authToken: account.session.access_token, deviceToken: account.deviceToken, installRootOverride: null },
    ])
    expect(installed.error).toBeUndefined()
  }

  it('starts a JAR tool through java and reports its exit code', async () => {
    await addAndInstall('jar-demo', { entrypoint: 'probe.jar', files: [{ path: 'probe.jar', content: buildJar().toString('base64'), encoding: 'base64' }] })
    await s.executeAsync(`const done = arguments[0]; window.__jarExits = [];
      window.__TANVO_IPC__.listen('launch://exit', (e) => window.__jarExits.push(e.payload ?? e)).then(() => done(true))`)
    const launched = await s.executeAsync<{ ok?: number; error?: string }>(call, ['launch_tool', { toolId: 'jar-demo', toolSlug: 'jar-demo' }])
    expect(launched.error).toBeUndefined()
    const exit = await until('the JAR tool\'s exit', () =>
      s.execute<{ tool_id: string; exit_code: number | null; playtime_ms: number } | null>(
        "return (window.__jarExits || []).find((e) => e.tool_id === 'jar-demo') || null",
      ),
    )
    expect(exit).toMatchObject({ tool_id: 'jar-demo', exit_code: 7 })
    expect(exit.playtime_ms).toBeGreaterThanOrEqual(2_500)
  }, 60_000)

  it('refuses an enforced tool without the guard service and never starts it', async () => {
    // These machines have no cgroup v2 hierarchy, so the guard cannot confine the tool: the gated start must stop.
    await addAndInstall('guarded-demo', {
      entrypoint: 'bin/run',
      files: [{ path: 'bin/run', executable: true, content: '#!/bin/sh\nsleep 5\n' }],
      network: { mode: 'declared', hosts: ['api.example.test'], enforce: true },
    })
    const launched = await s.executeAsync<{ ok?: number; error?: string }>(call, ['launch_tool', { toolId: 'guarded-demo', toolSlug: 'guarded-demo' }])
    expect(launched.ok).toBeUndefined()
    expect(launched.error).toMatch(/^NETWORK_PROTECTION_REQUIRED:\S/)
    const running = await s.executeAsync<{ ok?: string[] }>(call, ['list_running', {}])
    expect(running.ok).not.toContain('guarded-demo')
  }, 60_000)

  it('the sign-in listener hands the browser\'s query to the page', async () => {
    await s.executeAsync(`const done = arguments[0]; window.__oauth = [];
      window.__TANVO_IPC__.listen('oauth://callback', (e) => window.__oauth.push(e.payload ?? e)).then(() => done(true))`)
    const started = await s.executeAsync<{ ok?: number; error?: string }>(call, ['start_oauth_listener', {}])
    expect(started.error).toBeUndefined()
    const answer = await fetch(`http://127.0.0.1:${started.ok}/callback?code=abc123&state=xyz`)
    expect(answer.status).toBe(200)
    const got = await until('the oauth callback event', () => s.execute<string[]>('return window.__oauth.length ? window.__oauth : null'))
    expect(got).toHaveLength(1)
    expect(got[0]).toContain('code=abc123&state=xyz')
  }, 60_000)

  // Last: it leaves the launcher without its data.
  it('removing all local data uninstalls every tool and deletes the records, tools and store files', async () => {
    expect(existsSync(path.join(dataFolder, 'manifests'))).toBe(true)
    const removed = await s.executeAsync<{ ok?: string[]; error?: string }>(call, ['remove_local_data', {}])
    expect(removed).toEqual({ ok: [] })
    for (const name of ['manifests', 'tools', 'auth.json', 'device.json']) expect(existsSync(path.join(dataFolder, name)), name).toBe(false)
  }, 60_000)
})
