// The two shared surfaces (their rules are in index.css).
/** Backdrop of full-window layers: the background at 90 % with a medium blur. */
export const BACKDROP_SURFACE = 'surface-backdrop'
/** Raised panels and pop-up menus: the background with the raised-card shadow. */
export const RAISED_SURFACE = 'surface-raised'
