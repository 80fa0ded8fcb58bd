// The command map types every call: these lines compile only while a wrong name, argument or answer is refused.
// `tsc` checks this file (npm run typecheck); an `@ts-expect-error` line that stops failing fails the check, so the
// map cannot quietly turn into `any`. The calls sit in functions that never run: no bridge is needed.
import { describe, expectTypeOf, it } from 'vitest'
import { invoke, LAUNCHER_COMMANDS, type CommandResult, type InstallManifest, type LauncherCommand } from '.'

describe('the command map', () => {
  it('refuses unknown names, wrong arguments and wrong uses of the answer', () => {
    const refused = async () => {
      // @ts-expect-error: no such command (the bare names are exact)
      await invoke('launch_tools', { toolId: 't', toolSlug: 's' })
      // @ts-expect-error: plugin commands are listed one by one, not by pattern
      await invoke('plugin:window|set_size', { label: 'main' })
      // @ts-expect-error: toolSlug is required
      await invoke('launch_tool', { toolId: 't' })
      // @ts-expect-error: the argument object of launch_tool is required
      await invoke('launch_tool')
      // @ts-expect-error: toolId misspelt
      await invoke('uninstall_tool', { toolID: 't' })
      // @ts-expect-error: names is a list of texts
      await invoke('set_tray_running', { names: 'Alpha' })
      // @ts-expect-error: rid is a number
      await invoke('install_package_update', { rid: '1' })
      // @ts-expect-error: the name is a text
      await invoke('set_tray_user', { name: 5 })
      // @ts-expect-error: age_bracket takes no arguments
      await invoke('age_bracket', { toolId: 't' })
      // @ts-expect-error: a store key is a text
      await invoke('plugin:store|get', { rid: 1, key: 2 })
      // @ts-expect-error: launch_tool answers the pid, a number
      const pid: string = await invoke('launch_tool', { toolId: 't', toolSlug: 's' })
      // @ts-expect-error: list_manifests answers a list
      const one: InstallManifest = await invoke('list_manifests')
      return [pid, one]
    }
    expectTypeOf(refused).toBeFunction()
  })

  it('accepts the calls the launcher answers, with optional arguments left out or null', () => {
    const accepted = async () => {
      await invoke('age_bracket')
      await invoke('age_bracket', {})
      await invoke('set_tray_user')
      await invoke('set_tray_user', { name: null })
      await invoke('install_build', { toolId: 't', manifestUrl: 'https://x/m.json' })
      await invoke('install_build', { toolId: 't', manifestUrl: 'u', authToken: null, deviceToken: 'd', installRootOverride: '/r' })
      await invoke('plugin:store|set', { rid: 1, key: 'k', value: { any: ['json'] } })
      await invoke('plugin:window|minimize', { label: 'main' })
    }
    expectTypeOf(accepted).toBeFunction()
  })

  it('gives each command its own answer type', () => {
    expectTypeOf(invoke<'launch_tool'>).returns.resolves.toEqualTypeOf<number>()
    expectTypeOf(invoke<'launch_tool'>).returns.resolves.not.toBeAny()
    expectTypeOf<CommandResult<'age_bracket'>>().toEqualTypeOf<'under-13' | '13-15' | '16-17' | '18-plus' | 'none'>()
    expectTypeOf<CommandResult<'list_manifests'>>().toEqualTypeOf<InstallManifest[]>()
    expectTypeOf<CommandResult<'plugin:store|get'>>().toEqualTypeOf<[unknown, boolean]>()
    expectTypeOf<CommandResult<'plugin:updater|check'>>().toMatchTypeOf<{ rid: number } | null>()
  })

  it('lists every bare command at run time too', () => {
    expectTypeOf<(typeof LAUNCHER_COMMANDS)[number]>().toEqualTypeOf<LauncherCommand>()
  })
})
