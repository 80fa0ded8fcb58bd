# Installing 1 GiB in 200 blobs from the devstack against curl --parallel,
# sha256sum -c and cp (run by hand: build/install_bench 1024 200); the tests
# run it at a small size so it keeps building and working.
add_executable(install_bench bench/install_bench.cpp)
target_link_libraries(install_bench PRIVATE tanvo_test_support)
add_test(NAME bench.install_small COMMAND install_bench 16 20)
set_tests_properties(bench.install_small PROPERTIES TIMEOUT 120)
