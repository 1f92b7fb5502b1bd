# The HTTP endpoint alone, as the load target of bench/http.sh (wrk against /ping).
add_executable(http_bench_server ${CMAKE_CURRENT_LIST_DIR}/http_bench_server.cc)
kms_own_code(http_bench_server)
target_link_libraries(http_bench_server PRIVATE kms_app_http)
set_target_properties(http_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
