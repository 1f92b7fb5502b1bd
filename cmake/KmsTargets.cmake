# How the project's own targets are made. Warnings are on for the project's code; they become
# errors only where the build asks for it (CMAKE_COMPILE_WARNING_AS_ERROR: `make test` and CI),
# so other build types and newer compilers still build.

# A target of the project's own code: its warnings, and headers included from the source root
# ("pkg/net/listener.h").
function(kms_own_code target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
  elseif(_type MATCHES "LIBRARY")
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# One test executable per test source, discovered by ctest; nothing without BUILD_TESTING.
function(kms_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kms_own_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(KMS_SANITIZE)
    # Leaks inside system libraries are not the project's; the tests hand this setting on to
    # the binaries they start, whose standard error they check, so the count of suppressed
    # leaks is not printed.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Generates message code (and with GRPC the grpc++ stub) from PROTO, a path relative to the
# source root, which is also the proto path, so "kms/kms.proto" registers under that name and
# its code is included as "kms/kms.pb.h". Makes the library <prefix>_proto and, with GRPC,
# <prefix>_grpc on top of it; generated code is built without the project's warnings.
function(kms_proto prefix)
  cmake_parse_arguments(P "GRPC" "PROTO" "" ${ARGN})
  get_filename_component(_dir ${P_PROTO} DIRECTORY)
  get_filename_component(_name ${P_PROTO} NAME_WE)
  set(_out ${PROJECT_BINARY_DIR}/${_dir})
  set(_pb ${_out}/${_name}.pb.h ${_out}/${_name}.pb.cc)
  set(_outputs ${_pb})
  set(_args --cpp_out=${PROJECT_BINARY_DIR})
  set(_deps ${PROJECT_SOURCE_DIR}/${P_PROTO} protobuf::protoc)
  if(P_GRPC)
    set(_grpc ${_out}/${_name}.grpc.pb.h ${_out}/${_name}.grpc.pb.cc)
    list(APPEND _outputs ${_grpc})
    list(APPEND _args --grpc_out=${PROJECT_BINARY_DIR}
         --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    list(APPEND _deps gRPC::grpc_cpp_plugin)
  endif()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND protobuf::protoc --proto_path=${PROJECT_SOURCE_DIR} ${_args}
            ${PROJECT_SOURCE_DIR}/${P_PROTO}
    DEPENDS ${_deps}
    COMMENT "Generating code from ${P_PROTO}"
    VERBATIM)
  # One target owns the generation, so the libraries below never run the rule side by side.
  add_custom_target(${prefix}_gen DEPENDS ${_outputs})

  add_library(${prefix}_proto ${_pb})
  target_link_libraries(${prefix}_proto PUBLIC protobuf::libprotobuf)
  target_include_directories(${prefix}_proto PUBLIC ${PROJECT_BINARY_DIR})
  set_target_properties(${prefix}_proto PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  add_dependencies(${prefix}_proto ${prefix}_gen)
  if(P_GRPC)
    add_library(${prefix}_grpc ${_grpc})
    target_link_libraries(${prefix}_grpc PUBLIC ${prefix}_proto gRPC::grpc++)
    set_target_properties(${prefix}_grpc PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
    add_dependencies(${prefix}_grpc ${prefix}_gen)
  endif()
endfunction()
