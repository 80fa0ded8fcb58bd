// The 40 font faces of the theme, shipped with the bundle (the policy allows fonts only from our own files and
// data URLs). Each weight file holds every subset of its family.
import '@fontsource/geist/400.css'
import '@fontsource/geist/500.css'
import '@fontsource/geist/600.css'
import '@fontsource/geist/700.css'
import '@fontsource/geist-mono/400.css'
import '@fontsource/geist-mono/500.css'
import '@fontsource/caveat/600.css'
import '@fontsource/caveat/700.css'
