# The framework's test pieces: the bundle-mark reader program, and the GUI
# tests' launcher built with a small fixture page instead of the frontend.
if(TARGET print_bundle_type)
  target_link_libraries(print_bundle_type PRIVATE tanvo_framework)
endif()

# The GUI tests' launcher: the real start-up with the fixture page embedded.
# Its own asset table object comes first on the link line, so the linker never
# pulls the frontend's table out of the core library.
add_custom_command(
  OUTPUT "${GEN_DIR}/fixture_assets.cpp"
  COMMAND embed_assets "${CMAKE_SOURCE_DIR}/tests/fixtures/framework_page" "${GEN_DIR}/fixture_assets.cpp"
  DEPENDS embed_assets ${CMAKE_SOURCE_DIR}/tests/fixtures/framework_page/index.html
          ${CMAKE_SOURCE_DIR}/tests/fixtures/framework_page/app.js
          ${CMAKE_SOURCE_DIR}/tests/fixtures/framework_page/style.css
  COMMENT "Embedding the framework fixture page")
add_executable(tanvo-launcher-fixture tests/gui/fixture_launcher.cpp "${GEN_DIR}/fixture_assets.cpp")
target_link_libraries(tanvo-launcher-fixture PRIVATE tanvo_launcher_core)

# X11 helper of the GUI tests: asks a window to close and reports its map state.
add_executable(x11_window tests/gui/x11_window.cpp)
target_link_libraries(x11_window PRIVATE X11)

# The real window under its own Xvfb and session bus, driven by WebKitWebDriver.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  set(gui_scenarios webdriver single-instance launcher restart appimage broken-stores)
  # Only a development build loads the frontend's development server.
  if(NOT TANVO_RELEASE)
    list(APPEND gui_scenarios dev-server)
  endif()
  foreach(scenario IN LISTS gui_scenarios)
    add_test(NAME framework_gui_${scenario}
             COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/gui/framework_gui.py" "${CMAKE_BINARY_DIR}" ${scenario})
    set_tests_properties(framework_gui_${scenario} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                         ENVIRONMENT "TANVO_APP_IDENTIFIER=${TANVO_APP_IDENTIFIER}")
  endforeach()
endif()

# Start-up benchmark peer (bench/startup_bench.py compares the launcher against it).
add_executable(bench_startup_peer bench/startup_peer.cpp)
target_link_libraries(bench_startup_peer PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
if(Python3_FOUND)
  add_test(NAME bench.startup_small
           COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/bench/startup_bench.py" "${CMAKE_BINARY_DIR}" --runs 1 --gate-runs 10)
  set_tests_properties(bench.startup_small PROPERTIES TIMEOUT 300)
endif()

# Packaging marks the installed launcher with its bundle type (deb, rpm, appimage).
add_executable(mark_bundle cmake/mark_bundle.cpp src/framework/bundle_type.cpp)
target_include_directories(mark_bundle PRIVATE src "${GEN_DIR}")
target_link_libraries(mark_bundle PRIVATE fmt::fmt)
