# Key derivation against the bare digest it is built on.
add_executable(keys_bench ${CMAKE_CURRENT_LIST_DIR}/keys_bench.cc)
kms_own_code(keys_bench)
target_link_libraries(keys_bench PRIVATE kms_keys kms_crypto OpenSSL::Crypto benchmark::benchmark_main)
set_target_properties(keys_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
