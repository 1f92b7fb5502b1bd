# Process-level tests of kmsctl against the built service, and checks of the deploy/ files.
if(NOT TARGET kmsctl)
  return()
endif()
kms_test(kmsctl_process_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tools/kmsctl_test.cc
         LIBS kms_test_support kms_rpc_testing kms_grpc gRPC::grpc++ OpenSSL::Crypto)
target_compile_definitions(kmsctl_process_test PRIVATE
  KMS_BINARY="$<TARGET_FILE:kms>"
  KMSCTL_BINARY="$<TARGET_FILE:kmsctl>"
  KMS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(kmsctl_process_test kms kmsctl)

# The systemd unit, checked by systemd-analyze where it is installed (skipped elsewhere).
add_test(NAME deploy_systemd_unit_verify
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/verify_systemd_unit.sh
                 ${CMAKE_BINARY_DIR}/deploy/test/kms.service)
set_tests_properties(deploy_systemd_unit_verify PROPERTIES SKIP_RETURN_CODE 77)

# The unit's sandbox: its exposure score, and the service running under the unit's restrictions
# rebuilt without systemd (needs root; skipped elsewhere). Not in parallel with other tests that
# time their waits: it runs the service under strace.
add_test(NAME deploy_systemd_hardening
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/verify_systemd_hardening.sh
                 ${CMAKE_BINARY_DIR}/deploy/test/kms.service $<TARGET_FILE:kms>
                 $<TARGET_FILE:kmsctl> $<TARGET_FILE:fake_consul> ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR})
set_tests_properties(deploy_systemd_hardening PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                     RUN_SERIAL TRUE)
