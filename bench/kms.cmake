# Load targets for the key service: the same registration with a constant reply (the ceiling
# bench/kms.sh compares `kms` against) and a gRPC load client that can present a client
# certificate and reads every call's status (bench/kms.sh, bench/kms_tls.sh).
add_executable(noop_kms_server ${CMAKE_CURRENT_LIST_DIR}/noop_kms_server.cc)
kms_own_code(noop_kms_server)
target_link_libraries(noop_kms_server PRIVATE kms_service kms_rpc)
set_target_properties(noop_kms_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

add_executable(grpc_load ${CMAKE_CURRENT_LIST_DIR}/grpc_load.cc)
kms_own_code(grpc_load)
target_link_libraries(grpc_load PRIVATE kms_proto kms_crypto kms_rpc_service PkgConfig::NGHTTP2 OpenSSL::SSL OpenSSL::Crypto)
set_target_properties(grpc_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
