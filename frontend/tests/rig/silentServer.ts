// A server on 127.0.0.1 (OS-chosen port) that accepts every connection and then stays silent: the maker's API as
// the launcher sees it when a server or a proxy in between hangs. "nothing" never answers; "headers" sends a 200
// with the headers of a JSON body and then stalls the body.
import { createServer, type Socket } from 'node:net'

export interface SilentServer {
  origin: string
  /** Requests that reached it (one per connection's first data). */
  readonly requests: number
  /** Resolves when the next request reaches it. */
  nextRequest(): Promise<void>
  close(): Promise<void>
}

export async function startSilentServer(mode: 'nothing' | 'headers' = 'nothing'): Promise<SilentServer> {
  const sockets = new Set<Socket>()
  let requests = 0
  let waiters: Array<() => void> = []
  const server = createServer((socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    socket.on('error', () => {})
    socket.once('data', () => {
      requests++
      for (const w of waiters) w()
      waiters = []
      if (mode === 'headers') socket.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{"items":')
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const address = server.address()
  if (!address || typeof address === 'string') throw new Error('no address')
  return {
    origin: `http://127.0.0.1:${address.port}`,
    get requests() {
      return requests
    },
    nextRequest: () => new Promise<void>((resolve) => waiters.push(resolve)),
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy()
        server.close(() => resolve())
      }),
  }
}
