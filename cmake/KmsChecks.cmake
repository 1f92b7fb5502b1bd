# Instrumented builds for finding faults; both off by default.
#   KMS_SANITIZE: everything built and linked with AddressSanitizer and UndefinedBehaviorSanitizer
#                 (`make check-sanitized` builds into build-asan and runs the tests there).
#   KMS_FUZZ:     the libFuzzer targets under fuzz/, with the code they reach instrumented for
#                 coverage and both sanitizers; needs clang (CC=clang-14 CXX=clang++-14).
option(KMS_SANITIZE "Build with -fsanitize=address,undefined" OFF)
option(KMS_FUZZ "Build the libFuzzer targets under fuzz/ (clang)" OFF)

if(KMS_SANITIZE OR KMS_FUZZ)
  # A report of undefined behaviour ends the run, so a test cannot pass over one.
  # The vptr check is left out: GCC 12's runtime probes each object's vtable by writing it into
  # a pipe it opens for the purpose, so while descriptors run out (the descriptor-limit tests do
  # it on purpose) every probe fails and sound objects are reported as having an "invalid vptr";
  # its suppressions file is read only at the first report, when no descriptor is left to read it.
  # AddressSanitizer still catches the use of freed or overwritten objects.
  set(_kms_sanitizers -fsanitize=address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=undefined)
  add_compile_options(${_kms_sanitizers} -fno-omit-frame-pointer)
  add_link_options(${_kms_sanitizers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees through the instrumentation badly and reports uninitialised reads
    # inside the standard library (<regex>, std::function); the plain build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
if(KMS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KMS_FUZZ needs clang: CC=clang-14 CXX=clang++-14 cmake -DKMS_FUZZ=ON ...")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
