import { invoke } from './ipc'

export const getVersion = () => invoke('plugin:app|version')
export const getName = () => invoke('plugin:app|name')
export const getIdentifier = () => invoke('plugin:app|identifier')
/** "deb", "rpm", "appimage", or null when the install kind is unknown. */
export const getBundleType = () => invoke('plugin:app|bundle_type')
