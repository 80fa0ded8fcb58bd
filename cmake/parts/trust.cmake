# Fuzzing the trust core's readers with libFuzzer. The fuzzer needs clang's
# runtime; the rest of the build stays with the default compiler, so the target
# is built by a plain clang++ command over the few sources it needs.
find_program(TANVO_CLANGXX NAMES clang++ clang++-14)
set(_fuzz_runtime "")
if(TANVO_CLANGXX)
  execute_process(COMMAND ${TANVO_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE _fuzz_runtime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

if(TANVO_CLANGXX AND EXISTS "${_fuzz_runtime}")
  set(_fuzz_sources
    ${CMAKE_SOURCE_DIR}/tests/fuzz/records_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/strict_json.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/codec.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/utf8.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/sha256.cpp
    ${CMAKE_SOURCE_DIR}/src/trusted.cpp)
  set(_fuzz_bin "${CMAKE_BINARY_DIR}/fuzz/records_fuzz")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_custom_command(
    OUTPUT "${_fuzz_bin}"
    COMMAND ${TANVO_CLANGXX} -std=gnu++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/src -I${GEN_DIR} ${_fuzz_sources} -o "${_fuzz_bin}" -lsodium -lcrypto -lfmt
    DEPENDS ${_fuzz_sources} ${CMAKE_SOURCE_DIR}/src/platform/strict_json.hpp ${CMAKE_SOURCE_DIR}/src/trusted.hpp
            ${CMAKE_SOURCE_DIR}/src/platform/codec.hpp ${CMAKE_SOURCE_DIR}/src/commands/integrity.hpp
    COMMENT "Building the records fuzzer with clang")
  add_custom_target(fuzz_records ALL DEPENDS "${_fuzz_bin}")

  # A short run in every test pass; new inputs go to the build tree, the seeds stay as they are.
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-corpus/records")
  add_test(NAME fuzz.records
           COMMAND "${_fuzz_bin}" "${CMAKE_BINARY_DIR}/fuzz-corpus/records" "${CMAKE_SOURCE_DIR}/tests/fuzz/corpus"
                   -max_total_time=5 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  set_tests_properties(fuzz.records PROPERTIES TIMEOUT 120)
else()
  message(STATUS "clang++ with libFuzzer not found: the records fuzzer is not built")
endif()

# The integrity check against openssl dgst and sha256sum (run by hand at 1 GiB:
# build-dir/integrity_bench 1024); the tests run it at 16 MiB so that it keeps working.
add_executable(integrity_bench bench/integrity_bench.cpp)
target_link_libraries(integrity_bench PRIVATE tanvo_launcher_core)
add_test(NAME bench.integrity_small COMMAND integrity_bench 16)
set_tests_properties(bench.integrity_small PROPERTIES TIMEOUT 120)
