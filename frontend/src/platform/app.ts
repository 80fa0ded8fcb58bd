import { invoke } from './ipc'

export const getVersion = () => invoke<string>('plugin:app|version')
export const getName = () => invoke<string>('plugin:app|name')
export const getIdentifier = () => invoke<string>('plugin:app|identifier')
/** "deb", "rpm", "appimage", or null when the install kind is unknown. */
export const getBundleType = () => invoke<string | null>('plugin:app|bundle_type')
