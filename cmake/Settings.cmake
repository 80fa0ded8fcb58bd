# Build-time settings of the launcher and the guard service. They become one
# generated header (tanvo_config.hpp); nothing reads them at run time.
# The default (development) build points at the local devstack on fixed
# loopback ports and uses the test keys in tests/keys (not secrets).
# Paths are taken from this file's place, so a small test project can include it.
get_filename_component(_tanvo_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
option(TANVO_RELEASE "Release build: real settings required, no automation hook" OFF)
# The quit test's separate build: memory faults end the process with a report instead of passing unseen.
option(TANVO_ASAN "Build with AddressSanitizer (for tests only)" OFF)
if(TANVO_ASAN)
  # Asio's inline aligned_new/aligned_delete pick operator new or aligned_alloc by what was included before Asio;
  # g++ 12 warns of that pairing only with the sanitizer on (the quit test's options say more).
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer -Wno-mismatched-new-delete)
  add_link_options(-fsanitize=address)
endif()

file(READ "${_tanvo_root}/tests/keys/trust-ed25519.pub.hex" _test_trust_key)
string(STRIP "${_test_trust_key}" _test_trust_key)
set(_test_update_key "")
if(EXISTS "${_tanvo_root}/tests/keys/update-minisign.pub.b64")
  file(READ "${_tanvo_root}/tests/keys/update-minisign.pub.b64" _test_update_key)
  string(STRIP "${_test_update_key}" _test_update_key)
endif()

set(_tanvo_settings
  "TANVO_APP_IDENTIFIER|dev.tanvo.launcher|application identifier (reverse domain)"
  "TANVO_WEB_ORIGIN|http://127.0.0.1:47880|the maker's web origin (REST API, update feed)"
  "TANVO_MAKER_DOMAIN|localhost|the maker's domain (https://*.domain may be reached)"
  "TANVO_MEDIA_HOST|media.localhost|the maker's media host (preview clips over https)"
  "TANVO_BACKEND_URL|http://127.0.0.1:47881|the hosted backend's URL"
  "TANVO_BACKEND_DOMAIN|localhost|the hosted backend's cloud domain"
  "TANVO_BACKEND_PUBLISHABLE_KEY|devstack-publishable-key|the hosted backend's publishable key"
  "TANVO_TRUST_KEY|${_test_trust_key}|Ed25519 public key (64 hex) that tool manifests must be signed with"
  "TANVO_UPDATE_PUBKEY|${_test_update_key}|minisign public key (152 base64) for launcher updates"
  # The seller's identity and the security contact, shown by the frontend's checkout, product pages and settings.
  "TANVO_SELLER_NAME|Tanvo GmbH|the seller's legal name"
  "TANVO_SELLER_ADDRESS|Friedrichstraße 68|10117 Berlin|Germany|the seller's postal address, its lines joined by a vertical bar (which no address line holds, unlike a comma), the last naming the country"
  "TANVO_SELLER_EMAIL|support@tanvo.app|the seller's contact address"
  "TANVO_SECURITY_CONTACT|security@tanvo.app|the address for reporting vulnerabilities"
)

# Each entry is name|default|doc; the default may hold "|" itself (the seller's address lines).
foreach(_s IN LISTS _tanvo_settings)
  if(NOT _s MATCHES "^([^|]+)\\|(.*)\\|([^|]*)$")
    message(FATAL_ERROR "bad settings entry: ${_s}")
  endif()
  set(_name "${CMAKE_MATCH_1}")
  set(_default "${CMAKE_MATCH_2}")
  set(_doc "${CMAKE_MATCH_3}")
  if(TANVO_RELEASE)
    set(${_name} "" CACHE STRING "${_doc}")
    if("${${_name}}" STREQUAL "" OR "${${_name}}" STREQUAL "${_default}")
      message(FATAL_ERROR "release build: set -D${_name}=... (${_doc}); the development value is not allowed")
    endif()
  else()
    set(${_name} "${_default}" CACHE STRING "${_doc}")
  endif()
endforeach()

# Sign-in and tool tokens go to both; a release never sends them in clear text.
if(TANVO_RELEASE)
  foreach(_name TANVO_WEB_ORIGIN TANVO_BACKEND_URL)
    if(NOT "${${_name}}" MATCHES "^https://[^/]")
      message(FATAL_ERROR "release build: ${_name} must be an https:// address, not \"${${_name}}\" (tokens are sent to it)")
    endif()
  endforeach()
endif()

string(LENGTH "${TANVO_TRUST_KEY}" _len)
if(NOT _len EQUAL 64 OR NOT TANVO_TRUST_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TANVO_TRUST_KEY must be 64 hex characters")
endif()
string(LENGTH "${TANVO_UPDATE_PUBKEY}" _len)
if(NOT _len EQUAL 152)
  message(FATAL_ERROR "TANVO_UPDATE_PUBKEY must be 152 base64 characters")
endif()

# The window's colour until the page paints: the frontend theme's background.
file(READ "${_tanvo_root}/frontend/src/index.css" _theme_css)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tanvo_root}/frontend/src/index.css")
if(NOT _theme_css MATCHES "--color-bg: *#([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]);")
  message(FATAL_ERROR "frontend/src/index.css: no --color-bg: #rrggbb; in the theme")
endif()
set(TANVO_WINDOW_BACKGROUND "0x${CMAKE_MATCH_1}ffu")

set(TANVO_PRODUCT_NAME "Tanvo Launcher")
set(TANVO_VERSION "0.2.36")

# The content security policy and the capability come from config/app.json,
# which the frontend's test server reads too.
file(READ "${_tanvo_root}/config/app.json" _app_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tanvo_root}/config/app.json")
string(JSON _ndir LENGTH "${_app_json}" csp)
math(EXPR _last "${_ndir} - 1")
set(_csp "")
foreach(_i RANGE ${_last})
  string(JSON _nsrc LENGTH "${_app_json}" csp ${_i})
  math(EXPR _lastsrc "${_nsrc} - 1")
  set(_dir "")
  foreach(_j RANGE ${_lastsrc})
    string(JSON _word GET "${_app_json}" csp ${_i} ${_j})
    if(_dir STREQUAL "")
      set(_dir "${_word}")
    else()
      set(_dir "${_dir} ${_word}")
    endif()
  endforeach()
  if(_csp STREQUAL "")
    set(_csp "${_dir}")
  else()
    set(_csp "${_csp}; ${_dir}")
  endif()
endforeach()
string(REPLACE "{web_origin}" "${TANVO_WEB_ORIGIN}" _csp "${_csp}")
string(REPLACE "{maker_domain}" "${TANVO_MAKER_DOMAIN}" _csp "${_csp}")
string(REPLACE "{media_host}" "${TANVO_MEDIA_HOST}" _csp "${_csp}")
string(REPLACE "{backend_domain}" "${TANVO_BACKEND_DOMAIN}" _csp "${_csp}")
# The backend's own URL: covered by the wildcard in a release build, the loopback devstack in a development one.
string(REPLACE "{backend_url}" "${TANVO_BACKEND_URL}" _csp "${_csp}")
set(TANVO_CSP "${_csp}")

set(_cap "")
string(JSON _nplug LENGTH "${_app_json}" capability)
math(EXPR _last "${_nplug} - 1")
foreach(_i RANGE ${_last})
  string(JSON _plugin MEMBER "${_app_json}" capability ${_i})
  string(JSON _ncmd LENGTH "${_app_json}" capability ${_plugin})
  math(EXPR _lastcmd "${_ncmd} - 1")
  foreach(_j RANGE ${_lastcmd})
    string(JSON _cmd GET "${_app_json}" capability ${_plugin} ${_j})
    string(APPEND _cap "    \"plugin:${_plugin}|${_cmd}\",\n")
  endforeach()
endforeach()
set(TANVO_CAPABILITY_ENTRIES "${_cap}")

configure_file("${_tanvo_root}/cmake/tanvo_config.hpp.in" "${CMAKE_BINARY_DIR}/generated/tanvo_config.hpp" @ONLY)
