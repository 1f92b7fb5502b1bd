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

# Process-level tests of how the binary keeps its secrets (run as an unprivileged user when the
# test is root) and of its notices to a service manager.
kms_test(kms_secrets_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/secrets_test.cc
         LIBS kms_test_support kms_grpc gRPC::grpc++)
target_compile_definitions(kms_secrets_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_secrets_test kms)

kms_test(kms_notify_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/notify_test.cc
         LIBS kms_test_support)
target_compile_definitions(kms_notify_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_notify_test kms)
