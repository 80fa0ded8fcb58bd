// The one module that touches the launcher's bridge. Everything else goes through invoke/listen or the typed
// plugin wrappers beside this file; commands.ts types every command, events.ts every event, and ipc-contract.md
// describes every shape.
import type { CommandArgsParameter, CommandName, CommandResult } from './commands'
import type { EventName, EventPayload } from './events'

export interface TanvoBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>
}

declare global {
  interface Window {
    __TANVO_IPC__?: TanvoBridge
  }
}

/** A rejected launcher call. `message` is the launcher's error text unchanged, ready to show. */
export class IpcError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'IpcError'
  }
}

function bridge(): TanvoBridge {
  const b = window.__TANVO_IPC__
  // Outside the launcher (a plain browser) there is no bridge; say so instead of failing on undefined.
  if (!b) throw new IpcError('launcher bridge unavailable')
  return b
}

function toIpcError(e: unknown): IpcError {
  if (e instanceof IpcError) return e
  if (typeof e === 'string') return new IpcError(e)
  if (e instanceof Error) return new IpcError(e.message)
  return new IpcError(String(e))
}

/** Calls a launcher command or a plugin command; rejects with an IpcError holding the launcher's text. */
export async function invoke<C extends CommandName>(
  cmd: C,
  ...[args]: CommandArgsParameter<C>
): Promise<CommandResult<C>> {
  try {
    return (await bridge().invoke(cmd, args ?? {})) as CommandResult<C>
  } catch (e) {
    throw toIpcError(e)
  }
}

/** Subscribes to a launcher event; resolves with the function that ends the subscription. */
export async function listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): Promise<() => void> {
  try {
    return await bridge().listen(event, (payload) => handler(payload as EventPayload<E>))
  } catch (e) {
    throw toIpcError(e)
  }
}
