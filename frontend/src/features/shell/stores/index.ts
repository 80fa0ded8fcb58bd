// The shell's state that the other areas read: the route and the open panel, the parental lock and the effects
// policy. It imports no area, so any area may import it without closing a loop.
export * from './navigation'
export * from './effects'
export * from './parentalLock'
