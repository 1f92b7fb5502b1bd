# The HTTP endpoint alone, as the load target of bench/http.sh (wrk against /ping).
add_executable(http_bench_server ${CMAKE_SOURCE_DIR}/internal/app/http/bench_server.cc)
kms_own_code(http_bench_server)
target_link_libraries(http_bench_server PRIVATE kms_app_http)
