# The gRPC transport alone, serving the test Echo service, as the load target of bench/rpc.sh.
add_executable(rpc_bench_server ${CMAKE_CURRENT_LIST_DIR}/rpc_bench_server.cc
                                ${CMAKE_SOURCE_DIR}/pkg/rpc/testing/testdata/echo_service.cc)
kms_own_code(rpc_bench_server)
target_link_libraries(rpc_bench_server PRIVATE kms_rpc kms_rpc_testdata_proto)
set_target_properties(rpc_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

# Stalled request streams on many connections, for the server's memory (bench/rpc_memory.sh).
add_executable(rpc_memory_load ${CMAKE_CURRENT_LIST_DIR}/rpc_memory_load.cc)
kms_own_code(rpc_memory_load)
target_link_libraries(rpc_memory_load PRIVATE PkgConfig::NGHTTP2)
set_target_properties(rpc_memory_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
