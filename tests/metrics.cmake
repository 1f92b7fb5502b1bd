# Process-level tests of the service's opt-in Prometheus metrics.
kms_test(kms_metrics_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/metrics_test.cc
  LIBS kms_test_support kms_grpc gRPC::grpc++ absl::statusor absl::strings Threads::Threads)
target_compile_definitions(kms_metrics_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_metrics_test kms)
