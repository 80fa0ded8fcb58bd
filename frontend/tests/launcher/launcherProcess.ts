import { readdirSync, readFileSync } from 'node:fs'

/**
 * The running launcher started for a test, told apart from other launchers on the machine by its HOME: its pid and
 * environment (session bus, display, folders), read from /proc. `isLauncher` picks the executable.
 */
export function findLauncherProcess(home: string, isLauncher: (executable: string) => boolean): { pid: number; env: NodeJS.ProcessEnv } | null {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let environ: string
    let cmdline: string
    try {
      environ = readFileSync(`/proc/${pid}/environ`, 'utf8')
      cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
    } catch {
      continue
    }
    if (!isLauncher(cmdline.split('\0')[0]!)) continue
    const env = Object.fromEntries(environ.split('\0').filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]))
    if (env.HOME === home) return { pid: Number(pid), env }
  }
  return null
}
