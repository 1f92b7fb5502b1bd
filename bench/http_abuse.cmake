# The good client and the attackers of bench/http_abuse.sh (silent connections, endless header
# sections) against the HTTP endpoint.
add_executable(http_abuse_load ${CMAKE_CURRENT_LIST_DIR}/http_abuse_load.cc)
kms_own_code(http_abuse_load)
set_target_properties(http_abuse_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
