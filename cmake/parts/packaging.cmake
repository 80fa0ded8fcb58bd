# The deb and rpm of tanvo-launcher (CPack): the launcher with tanvo-netguard
# beside it in /usr/bin, the application's library in /usr/lib/tanvo-launcher/app,
# the desktop entry that claims tanvo:// links, the
# icons, and the bundle-type mark written into the packaged copy only.
# Built by scripts/package; tests/packaging checks what comes out.

# The maintainer named in the package metadata and the changelog. The
# development value is a reserved .invalid address, which a release refuses.
set(TANVO_PACKAGE_MAINTAINER "Tanvo <packages@tanvo.invalid>" CACHE STRING "maintainer of the deb and rpm")
if(TANVO_RELEASE AND TANVO_PACKAGE_MAINTAINER MATCHES "\\.invalid>$")
  message(FATAL_ERROR "release build: set -DTANVO_PACKAGE_MAINTAINER=\"Name <address>\" for the packages")
endif()

# Debian wants the changelog gzip-compressed; -n keeps the file name and time out of it.
string(TIMESTAMP TANVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CMAKE_SOURCE_DIR}/packaging/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
  COMMAND gzip -9nc "${CMAKE_BINARY_DIR}/packaging/changelog" > "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
  DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
  COMMENT "Compressing the package changelog")
add_custom_target(tanvo_package_docs ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog.gz")

# Files of the package. The service comes from the bundle's binaries/ folder,
# where its build puts it; the set-up looks for it beside the launcher.
install(TARGETS tanvo-launcher RUNTIME DESTINATION bin)
# The application's library, in the launcher's own folder (main loads it from
# ../lib/tanvo-launcher/app beside bin/); a library, so not executable. One
# level below lib/tanvo-launcher: CPack's deb generator adds ldconfig calls as
# maintainer scripts for a library in /usr/lib or a folder right inside it, and
# a private library loaded by its path needs none.
install(TARGETS tanvo-launcher-app LIBRARY DESTINATION lib/tanvo-launcher/app
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(PROGRAMS "${CMAKE_BINARY_DIR}/binaries/tanvo-netguard" DESTINATION bin)
install(FILES packaging/tanvo-launcher.desktop DESTINATION share/applications)
install(FILES icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME tanvo-launcher.png)
install(FILES icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME tanvo-launcher.png)
install(FILES icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps RENAME tanvo-launcher.png)
install(FILES packaging/copyright "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION share/doc/tanvo-launcher)

set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_NAME "tanvo-launcher")
set(CPACK_PACKAGE_VERSION "${TANVO_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tanvo")
set(CPACK_PACKAGE_CONTACT "${TANVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop launcher for the Tanvo tool catalogue")
set(CPACK_PACKAGE_DESCRIPTION "Browse the Tanvo catalogue, keep a cart and pay in the browser, then install,
verify, start, update and remove the tools on this machine. The network guard
service (tanvo-netguard) limits a started tool to the hosts its signed
manifest declares.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES OFF)  # packaging/mark.cmake strips the executables and the library before marking
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_BINARY_DIR}/packaging/mark.cmake")
configure_file("${CMAKE_SOURCE_DIR}/packaging/mark.cmake.in" "${CMAKE_BINARY_DIR}/packaging/mark.cmake.gen" @ONLY)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/packaging/mark.cmake" INPUT "${CMAKE_BINARY_DIR}/packaging/mark.cmake.gen")

# deb: what dpkg-shlibdeps finds, plus what start-up loads with dlopen.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, nftables")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
# Maintainer scripts: the guard's units set up where systemd runs, taken away on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/packaging/deb/postinst;${CMAKE_SOURCE_DIR}/packaging/deb/prerm;${CMAKE_SOURCE_DIR}/packaging/deb/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# rpm: rpmbuild finds the linked libraries; the tray library is named by its
# shared-object name and pkexec by its path, since rpm distributions name
# those packages differently.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_RELOCATABLE OFF)  # fixed paths: the desktop entry starts tanvo-launcher from the search path
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES "libayatana-appindicator3.so.1()(64bit)")
# No /usr/lib/.build-id links: the package holds exactly the files the deb holds.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\nRecommends: /usr/bin/pkexec\nRecommends: nftables")
set(CPACK_RPM_COMPRESSION_TYPE "xz")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE "${CMAKE_SOURCE_DIR}/packaging/rpm/post.sh")
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE "${CMAKE_SOURCE_DIR}/packaging/rpm/preun.sh")
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE "${CMAKE_SOURCE_DIR}/packaging/rpm/postun.sh")
set(CPACK_RPM_SPEC_INSTALL_POST "/bin/true")  # the executables are stripped and marked already
# Shared folders belong to the system's own packages, not to ours.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/applications /usr/share/icons /usr/share/icons/hicolor)
foreach(_size 32x32 128x128 256x256)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${_size} /usr/share/icons/hicolor/${_size}/apps)
endforeach()

include(CPack)

# --- tests: build both packages from this tree, inspect them, install them into
# scratch roots and ask the installed launcher what it is.
add_executable(packaging_probe tests/packaging/packaging_probe.cpp src/framework/bundle_type.cpp)
target_link_libraries(packaging_probe PRIVATE tanvo_service_core)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME packaging COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/packaging/packaging_test.py"
                                  "${CMAKE_BINARY_DIR}")
  set_tests_properties(packaging PROPERTIES TIMEOUT 300)
endif()

# The launcher's start-up test installs the build into a scratch root (the
# packages' layout) and runs the gate from there.
if(TARGET launcher_main_test)
  add_dependencies(launcher_main_test tanvo-launcher tanvo-netguard tanvo_package_docs)
  target_compile_definitions(launcher_main_test PRIVATE TANVO_CMAKE_COMMAND="${CMAKE_COMMAND}")
endif()
