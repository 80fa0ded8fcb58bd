# The plugin host runs the real framework with the launcher's plugins and tray
# for the tests that need real processes (tray, second start, restart).
if(TARGET plugin_host)
  target_link_libraries(plugin_host PRIVATE tanvo_launcher_core)
endif()
# The process tests start the plugin host from the build folder.
foreach(t plugin_process_test tray_test plugin_deep_link_test plugin_bridge_test plugin_dialog_test)
  if(TARGET ${t})
    add_dependencies(${t} plugin_host)
  endif()
endforeach()
