# Process-level tests of the service's logging: standard output on a pipe that nobody reads.
kms_test(kms_blocked_stdout_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/blocked_stdout_test.cc
         LIBS kms_test_support nlohmann_json::nlohmann_json)
target_compile_definitions(kms_blocked_stdout_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_blocked_stdout_test kms)
