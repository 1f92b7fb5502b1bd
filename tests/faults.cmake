# Process-level fault tests of the service binary: log directory taken away, a failing Consul
# agent, descriptor exhaustion, garbage and silent peers, floods of malformed frames.
kms_test(kms_fault_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/fault_test.cc
  LIBS kms_test_support kms_consul_fake_agent kms_rpc_testing OpenSSL::Crypto nlohmann_json::nlohmann_json
       Threads::Threads)
target_compile_definitions(kms_fault_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_fault_test kms)
