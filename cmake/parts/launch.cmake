# The launch tests' gate runs the launcher's own gate code; like gate_program it
# compiles that one file rather than linking the launcher core with its GUI libraries.
if(TARGET launch_gate)
  target_sources(launch_gate PRIVATE "${CMAKE_SOURCE_DIR}/src/netguard_linux_client.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/netguard_linux_client_gate.cpp")
  target_link_libraries(launch_gate PRIVATE tanvo_shared)
endif()

# The launch tests start the probe tool and the gate as real child processes.
foreach(t IN ITEMS launch_test launch_plan_test)
  if(TARGET ${t})
    add_dependencies(${t} launch_probe launch_gate)
  endif()
endforeach()
if(TARGET launch_test)
  add_dependencies(launch_test tanvo-launcher)  # the launcher's own gate form is tested too
endif()

# launch_tool to the tool's first instruction against a direct start of the same
# program. CI runs the small entry only; `build/launch_bench --big` adds 1 GiB.
add_executable(launch_bench bench/launch_bench.cpp)
target_link_libraries(launch_bench PRIVATE tanvo_launcher_core tanvo_test_support)
add_dependencies(launch_bench launch_probe launch_gate)
add_test(NAME launch_bench_small COMMAND launch_bench --runs 20)
set_tests_properties(launch_bench_small PROPERTIES TIMEOUT 120)
