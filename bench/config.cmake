# Loading the example configuration: the whole NewConfig, and the YAML reading alone.
add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_bench.cc)
kms_own_code(config_bench)
target_link_libraries(config_bench PRIVATE kms_configs benchmark::benchmark_main)
target_compile_definitions(config_bench PRIVATE KMS_CONFIGS_DIR="${CMAKE_SOURCE_DIR}/configs")
set_target_properties(config_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
