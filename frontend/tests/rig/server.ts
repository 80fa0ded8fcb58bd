// A static server for the built frontend on 127.0.0.1 (OS-chosen port) that attaches the launcher's content
// security policy to HTML documents, as the launcher's asset scheme does.
import { createServer, type Server } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import path from 'node:path'
import { contentSecurityPolicy, DIST_DIR } from './appConfig'

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.json': 'application/json',
}

export interface StaticServer {
  origin: string
  /** Paths asked for, in order (for checks that everything came from here). */
  requests: string[]
  close(): Promise<void>
}

export async function startStaticServer(root = DIST_DIR): Promise<StaticServer> {
  const csp = contentSecurityPolicy()
  const requests: string[] = []
  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1')
    requests.push(url.pathname)
    let rel: string
    try {
      rel = decodeURIComponent(url.pathname)
    } catch {
      res.writeHead(400).end()
      return
    }
    if (rel === '/') rel = '/index.html'
    const file = path.join(root, path.normalize(rel))
    // Only files inside the served folder, like the launcher's asset table.
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(404).end()
      return
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file')
      const body = await readFile(file)
      const type = TYPES[path.extname(file)] ?? 'application/octet-stream'
      const headers: Record<string, string> = { 'Content-Type': type, 'Cache-Control': 'no-store' }
      if (type.startsWith('text/html')) headers['Content-Security-Policy'] = csp
      res.writeHead(200, headers).end(body)
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found')
    }
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const addr = server.address()
  if (!addr || typeof addr === 'string') throw new Error('no address')
  return {
    origin: `http://127.0.0.1:${addr.port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections()
        server.close(() => resolve())
      }),
  }
}
