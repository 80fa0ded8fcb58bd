# shellcheck shell=bash
# Sourced by scripts/build and scripts/run: exports the host settings of the CMake build in $BUILD_DIR (already
# configured) under the names frontend/vite.config.ts reads, so the frontend always matches its launcher.
setting() { cmake -N -L "$BUILD_DIR" 2>/dev/null | sed -n "s/^$1:STRING=//p"; }
export WEB_ORIGIN BACKEND_URL BACKEND_PUBLISHABLE_KEY SELLER_NAME SELLER_ADDRESS SELLER_EMAIL SECURITY_CONTACT
WEB_ORIGIN=$(setting TANVO_WEB_ORIGIN)
BACKEND_URL=$(setting TANVO_BACKEND_URL)
BACKEND_PUBLISHABLE_KEY=$(setting TANVO_BACKEND_PUBLISHABLE_KEY)
SELLER_NAME=$(setting TANVO_SELLER_NAME)
SELLER_ADDRESS=$(setting TANVO_SELLER_ADDRESS)
SELLER_EMAIL=$(setting TANVO_SELLER_EMAIL)
SECURITY_CONTACT=$(setting TANVO_SECURITY_CONTACT)
