import { create } from 'zustand'

/** The outcome of sign-ins that complete outside the sign-in screen (deep links, the browser callback). */
export const AuthMessageStore = create<{ message: string | null; set(message: string | null): void }>()((set) => ({
  message: null,
  set: (message) => set({ message }),
}))

const setMessage = (m: string | null) => AuthMessageStore.getState().set(m)
export { setMessage }
