// The hosted backend's client, its session, the maker API's client and the device pairing: what every area's
// requests build on. It imports no area; the catalogue, the blog and the library load it at first use, so importing
// one of their screens does not start the client (and its session restore).
export * from './backendClient'
export * from './device'
export * from './makerApi'
export * from './session'
export * from './sessionRefusals'
