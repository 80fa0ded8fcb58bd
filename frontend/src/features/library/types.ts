import type { LibraryTool } from '../catalogue'

export type { InstallEntry, InstallState } from './stores'
export type { InstallManifest } from '../../platform'

/** What the tool screens hand to the actions: a catalogue record of the tool (library row or product page). */
export type ActionTool = Pick<LibraryTool, 'id' | 'slug' | 'title'> & { version?: LibraryTool['version'] }
