# CPU of one Consul registration step (catalog query, health query, register) against the fake
# agent on loopback.
add_executable(consul_bench ${CMAKE_CURRENT_LIST_DIR}/consul_bench.cc)
kms_own_code(consul_bench)
# Designated initializers leave fields at their defaults on purpose (GCC 12 warns).
target_compile_options(consul_bench PRIVATE -Wno-missing-field-initializers)
target_link_libraries(consul_bench PRIVATE kms_consul kms_consul_fake_agent kms_logger benchmark::benchmark_main)
set_target_properties(consul_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
