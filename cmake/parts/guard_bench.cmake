# Confinement cost with 0, 50 and 200 confined tools: request time and the
# per-packet cost of unconfined loopback UDP, as ratios (run by hand as root:
# build/netguard_bench); the test runs it at small size.
add_executable(netguard_bench bench/netguard_bench.cpp)
target_link_libraries(netguard_bench PRIVATE tanvo_test_support)
add_test(NAME bench.guard_small COMMAND netguard_bench --packets 20000 --requests 2)
set_tests_properties(bench.guard_small PROPERTIES TIMEOUT 300)
