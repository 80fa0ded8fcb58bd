# The service's test server runs the real server code with a test's own config.
if(TARGET netguard_test_server)
  target_link_libraries(netguard_test_server PRIVATE tanvo_service_core)
endif()
