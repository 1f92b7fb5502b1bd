# A hostile client sending header blocks that are cheap to send and dear to decode, for
# bench/rpc_header_abuse.sh.
add_executable(rpc_header_abuse ${CMAKE_CURRENT_LIST_DIR}/rpc_header_abuse.cc)
kms_own_code(rpc_header_abuse)
set_target_properties(rpc_header_abuse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
