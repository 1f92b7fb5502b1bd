# Process-level tests of stopping with a grace period and of the gRPC health service.
kms_test(kms_drain_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/drain_test.cc
  LIBS kms_test_support kms_grpc health_grpc kms_rpc_testing kms_consul_fake_agent gRPC::grpc++
       Threads::Threads)
target_compile_definitions(kms_drain_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_drain_test kms)
