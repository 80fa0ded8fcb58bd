// The hosted backend's client, its session, the maker API's client and the device pairing: what every area's
// requests build on. It imports no area. The client is made at its first use, so importing a screen of any area
// does not start it (and its session restore).
export * from './backendClient'
export * from './device'
export * from './makerApi'
export * from './session'
export * from './sessionRefusals'
