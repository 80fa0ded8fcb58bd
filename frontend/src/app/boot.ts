// Imported by main.tsx before anything else that talks to the launcher, so the client log is set up first and
// everything after it (the GPU check's warning included) is reported.
import { checkGpuRendering, initClientLog } from '../features/shell'

void initClientLog().finally(() => checkGpuRendering())
