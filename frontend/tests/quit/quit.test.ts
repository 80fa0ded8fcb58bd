// Quitting the real launcher from its tray while an installation is downloading and a tool it started still runs:
// it ends with status 0 soon, without waiting for the download. The launcher is the build in BUILD_DIR made with
// AddressSanitizer (scripts/test.d/launcher-quit), so a worker that reaches the application object after the
// event loop has ended ends the process with a report instead of passing unseen. Such a worker has only the
// moments between the object's end and the process's end; slow-exit.c, preloaded, stretches those to seconds, as
// a busy machine may. The tray menu is clicked over the session bus as a desktop panel clicks it: the menu's
// "clicked" event for its Quit item.
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { afterAll, beforeAll, expect, it } from 'vitest'
import { signInDemo } from '../rig/devstackAccount'
import { buildDir, fixedDevstack, WEB_ORIGIN } from '../launcher/fixedDevstack'
import { findLauncherProcess } from '../launcher/launcherProcess'
import { startLauncher, storeSignedIn, until, type LauncherSession } from '../launcher/webdriver'

const binary = path.join(buildDir, 'tanvo-launcher')
const work = mkdtempSync(path.join(tmpdir(), 'tanvo-quit-'))
const statusFile = path.join(work, 'status')
const stderrFile = path.join(work, 'stderr')
const toolPidFile = path.join(work, 'tool.pid')

// The driver starts this in the launcher's place: it records how the launcher ended and what it wrote to stderr.
// Leak reports are off: the window libraries keep memory until the end by design. Allocation-pair checks are off:
// Asio's inline aligned_new/aligned_delete take operator new or aligned_alloc/free by what a file included before
// Asio, so a frame may be made with new and freed with free, which the C library allows. The preloaded
// slow-exit.c comes after the sanitizer's runtime in the load order, which the sanitizer need not check.
const ASAN_OPTIONS = [
  'detect_leaks=0',
  'alloc_dealloc_mismatch=0',
  'verify_asan_link_order=0',
  'detect_stack_use_after_return=1',
  'abort_on_error=1',
  'halt_on_error=1',
  'print_legend=0',
].join(':')
function writeWrapper(): string {
  const slowExit = path.join(work, 'slow-exit.so')
  execFileSync('cc', ['-shared', '-fPIC', '-Wall', '-Wextra', '-o', slowExit, path.join(import.meta.dirname, 'slow-exit.c')])
  const file = path.join(work, 'tanvo-launcher')
  const q = (s: string) => `'${s.replaceAll("'", "'\\''")}'`
  writeFileSync(
    file,
    `#!/bin/sh\nLD_PRELOAD=${q(slowExit)} ASAN_OPTIONS=${q(ASAN_OPTIONS)} ${q(binary)} "$@" 2>${q(stderrFile)}\necho $? >${q(statusFile)}\n`,
  )
  chmodSync(file, 0o755)
  return file
}

const call = `const [cmd, args, done] = arguments;
  window.__TANVO_IPC__.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ error: e }))`

let s: LauncherSession | undefined
let ds: Awaited<ReturnType<typeof fixedDevstack>> | undefined
let home = ''
let account: Awaited<ReturnType<typeof signInDemo>>

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

/** Clicks the tray menu's item `label` of the launcher `pid` over its session bus, as a panel does. */
function clickTray(pid: number, env: NodeJS.ProcessEnv, label: string) {
  // A connection of the launcher's that does not answer (not every one serves calls) costs 3 s, not gdbus's 25.
  const onBus = (dest: string, object: string, method: string, ...args: string[]) =>
    execFileSync('gdbus', ['call', '--session', '--timeout', '3', '--dest', dest, '--object-path', object, '--method', method, '--', ...args], {
      env,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    })
  const tried = (f: () => string) => {
    try {
      return f()
    } catch {
      return '' // a name that has gone meanwhile, or an object this connection does not have
    }
  }
  const bus = (method: string, ...args: string[]) => onBus('org.freedesktop.DBus', '/org/freedesktop/DBus', `org.freedesktop.DBus.${method}`, ...args)
  const own = (bus('ListNames').match(/':\d+\.\d+'/g) ?? [])
    .map((n) => n.slice(1, -1))
    .filter((n) => tried(() => bus('GetConnectionUnixProcessID', n)).includes(`uint32 ${pid},`))
  const root = '/org/ayatana/NotificationItem'
  for (const conn of own) {
    const tree = tried(() => onBus(conn, root, 'org.freedesktop.DBus.Introspectable.Introspect'))
    for (const [, node] of tree.matchAll(/<node name=\\?"(\w+)\\?"/g)) {
      const item = `${root}/${node}`
      const menu = /objectpath '([^']+)'/.exec(onBus(conn, item, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu'))?.[1]
      if (!menu) continue
      const layout = onBus(conn, menu, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]')
      const id = [...layout.matchAll(/\((\d+), \{([^{}]*)\}/g)].find(([, , props]) => props!.includes(`'label': <'${label}'>`))?.[1]
      if (!id) throw new Error(`no tray item "${label}" in ${layout}`)
      onBus(conn, menu, 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0')
      return
    }
  }
  throw new Error(`the launcher (pid ${pid}) shows no tray menu on its session bus`)
}

async function addBuild(toolId: string, build: Record<string, unknown>) {
  const added = await fetch(`${ds!.api}/__control/build`, { method: 'POST', body: JSON.stringify({ toolId, ...build }) })
  expect(added.ok).toBe(true)
  return ((await added.json()) as { files: Array<{ sha256: string; sizeBytes: number }> }).files
}

beforeAll(async () => {
  expect(existsSync(binary), `${binary} (build the launcher first)`).toBe(true)
  ds = await fixedDevstack()
  account = await signInDemo(ds)
  s = await startLauncher(writeWrapper(), (folders) => {
    home = folders.home
    storeSignedIn(folders, account)
  })
  await until('the signed-in shell', () => s!.execute<boolean>("return !!document.querySelector('button[aria-label^=\"Downloads\"]')"), 60_000)
}, 120_000)

afterAll(async () => {
  const tool = existsSync(toolPidFile) ? Number(readFileSync(toolPidFile, 'utf8')) : 0
  if (tool && alive(tool)) process.kill(tool, 'SIGKILL')
  await s?.close()
  await ds?.stop()
  rmSync(work, { recursive: true, force: true })
})

it('a quit from the tray during a download and while a tool runs ends the launcher cleanly, without waiting for the download', async () => {
  const install = (toolId: string) => [
    'install_build',
    {
      toolId,
      manifestUrl: `${WEB_ORIGIN}/api/tools/${toolId}/build/1.0.0/manifest?os=linux&arch=x86_64`,
      authToken: account.session.access_token,
      deviceToken: account.deviceToken,
      installRootOverride: null,
    },
  ]

  // A tool that runs until it is stopped; its process keeps the pid it writes.
  await addBuild('quit-runner', {
    entrypoint: 'bin/run',
    files: [{ path: 'bin/run', executable: true, content: `#!/bin/sh\necho $$ >'${toolPidFile}'\nexec sleep 120\n` }],
  })
  expect((await s!.executeAsync<{ error?: string }>(call, install('quit-runner'))).error).toBeUndefined()
  const launched = await s!.executeAsync<{ ok?: number; error?: string }>(call, ['launch_tool', { toolId: 'quit-runner', toolSlug: 'quit-runner' }])
  expect(launched.error).toBeUndefined()
  const toolPid = await until('the running tool', async () => existsSync(toolPidFile) && Number(readFileSync(toolPidFile, 'utf8')))

  // A build whose one blob comes in 20 pieces a second apart: the body is still arriving when the quit comes.
  const [blob] = await addBuild('quit-slow', { entrypoint: 'bin/run', files: [{ path: 'bin/run', executable: true, randomBytes: 4 << 20 }] })
  await fetch(`${ds!.api}/__control/switch`, { method: 'POST', body: JSON.stringify({ target: blob!.sha256, mode: 'slow:1000' }) })
  await s!.executeAsync(`const done = arguments[0]; window.__progress = [];
    window.__TANVO_IPC__.listen('download://progress', (e) => window.__progress.push(e.payload ?? e)).then(() => done(true))`)
  await s!.execute(`const [cmd, args] = arguments; window.__TANVO_IPC__.invoke(cmd, args).catch(() => {})`, install('quit-slow'))
  const total = blob!.sizeBytes
  await until(
    'the download in the middle of its body',
    () =>
      s!.execute<boolean>(
        `return window.__progress.some((p) => p.tool_id === 'quit-slow' && p.downloaded > 0 && p.downloaded < ${total})`,
      ),
    30_000,
  )

  expect(alive(toolPid), 'the tool runs when the quit comes').toBe(true)
  const launcher = findLauncherProcess(home, (exe) => exe === binary)
  expect(launcher, 'the running launcher').not.toBeNull()
  const clicked = Date.now()
  clickTray(launcher!.pid, launcher!.env, 'Quit')
  // The tool ends while the launcher is ending: its exit is sent from the tool's watcher after the quit.
  await new Promise((r) => setTimeout(r, 1_000))
  process.kill(toolPid, 'SIGTERM')
  await until('the launcher to end', async () => existsSync(statusFile) && readFileSync(statusFile, 'utf8').includes('\n'), 15_000).catch(() => undefined)
  const took = Date.now() - clicked
  const stderr = existsSync(stderrFile) ? readFileSync(stderrFile, 'utf8') : ''
  expect(existsSync(statusFile), `the launcher ended after the quit; its stderr:\n${stderr}`).toBe(true)
  const fault = /AddressSanitizer|runtime error|pure virtual|terminate called/
  if (fault.test(stderr)) console.error(stderr)
  expect(stderr).not.toMatch(fault)
  expect(readFileSync(statusFile, 'utf8').trim(), `exit status; stderr:\n${stderr}`).toBe('0')
  // It did not wait for the download, whose body still had many seconds to go.
  expect(took).toBeLessThan(10_000)
  expect(alive(launcher!.pid)).toBe(false)
}, 120_000)
