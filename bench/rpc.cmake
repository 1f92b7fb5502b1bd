# The gRPC transport alone, serving the test Echo service, as the load target of bench/rpc.sh.
add_executable(rpc_bench_server ${CMAKE_CURRENT_LIST_DIR}/rpc_bench_server.cc
                                ${CMAKE_SOURCE_DIR}/pkg/rpc/testdata/echo_service.cc)
kms_own_code(rpc_bench_server)
target_link_libraries(rpc_bench_server PRIVATE kms_rpc kms_rpc_testdata_proto)
set_target_properties(rpc_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
