# Cost of a log entry: below the threshold, to standard output, and with the log file added.
add_executable(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cc)
kms_own_code(logger_bench)
target_link_libraries(logger_bench PRIVATE kms_logger benchmark::benchmark_main)
set_target_properties(logger_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
