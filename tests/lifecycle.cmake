# Process-level tests of the service binary: command line, configuration failures, signals.
kms_test(kms_main_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/main_test.cc
         LIBS kms_test_support kms_grpc gRPC::grpc++)
target_compile_definitions(kms_main_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_main_test kms)

# Process-level test of certificate rotation: the binary reloading its TLS files.
kms_test(kms_tls_reload_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/tls_reload_test.cc
         LIBS kms_test_support kms_rpc_testing absl::statusor)
target_compile_definitions(kms_tls_reload_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_tls_reload_test kms)
