// The installs state that the catalogue's cards, the shell's update overlay and the library's screens share. It
// imports no area, so any area may import it without closing a loop.
export * from './installs'
export * from './types'
