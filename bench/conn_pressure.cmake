# Silent connections holding the descriptors of a key service started under a low descriptor
# limit, and a well-behaved client beside them (bench/conn_pressure.sh).
add_executable(conn_pressure ${CMAKE_CURRENT_LIST_DIR}/conn_pressure.cc)
kms_own_code(conn_pressure)
target_link_libraries(conn_pressure PRIVATE PkgConfig::NGHTTP2 Threads::Threads)
set_target_properties(conn_pressure PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
