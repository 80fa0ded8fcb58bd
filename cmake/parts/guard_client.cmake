# The gate test program runs the launcher's own gate code; it compiles that one
# file rather than linking the whole launcher core with its GUI libraries.
if(TARGET gate_program)
  target_sources(gate_program PRIVATE "${CMAKE_SOURCE_DIR}/src/netguard_linux_client.cpp"
                                      "${CMAKE_SOURCE_DIR}/src/netguard_linux_client_gate.cpp")
  target_link_libraries(gate_program PRIVATE tanvo_shared)
endif()

# These tests start helper programs (and the launcher itself in gate mode) as
# real child processes: build them whenever the tests are built.
foreach(t IN ITEMS spawn_test gate_test package_update_test netguard_client_test netguard_setup_test)
  if(TARGET ${t})
    add_dependencies(${t} spawn_probe)
  endif()
endforeach()
if(TARGET gate_test)
  add_dependencies(gate_test gate_program tanvo-launcher)
endif()
if(TARGET netguard_client_test)
  add_dependencies(netguard_client_test guard_nonroot_server)
endif()
