# Process-level tests of the service binary registering with a fake Consul agent.
kms_test(kms_consul_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kms/consul_test.cc
  LIBS kms_test_support kms_consul_fake_agent nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(kms_consul_test PRIVATE KMS_BINARY="$<TARGET_FILE:kms>")
add_dependencies(kms_consul_test kms)
