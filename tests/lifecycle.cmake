# Process-level tests of the service binary: command line, configuration failures, signals.
kms_test(kms_main_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/main_test.cc
         LIBS kms_test_support kms_grpc gRPC::grpc++)
target_compile_definitions(kms_main_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_main_test kms)
