# The gate test program runs the launcher's own gate code; it compiles that one
# file rather than linking the whole launcher core with its GUI libraries.
if(TARGET gate_program)
  target_sources(gate_program PRIVATE "${CMAKE_SOURCE_DIR}/src/netguard_linux_client.cpp")
  target_link_libraries(gate_program PRIVATE tanvo_shared)
endif()
