# Cost of the metrics: one gRPC call counted on its loop, and a scrape with every series.
add_executable(metrics_bench ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cc)
kms_own_code(metrics_bench)
target_link_libraries(metrics_bench PRIVATE kms_app_metrics benchmark::benchmark_main)
set_target_properties(metrics_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
