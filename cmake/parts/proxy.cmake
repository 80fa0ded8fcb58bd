# The proxy benchmark: tunnel vs direct loopback throughput and set-up latency.
# CI runs it at a small size only; the full run (1 GiB) is `build/proxy_bench`.
add_executable(proxy_bench bench/proxy_bench.cpp)
target_link_libraries(proxy_bench PRIVATE tanvo_launcher_core)
add_test(NAME proxy_bench_small COMMAND proxy_bench --bytes 67108864 --requests 200)
set_tests_properties(proxy_bench_small PROPERTIES TIMEOUT 120)
