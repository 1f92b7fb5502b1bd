# The documentation checked against what it describes.
kms_test(kms_readme_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/docs/readme_test.cc
         LIBS kms_configs kms_test_support)
target_compile_definitions(kms_readme_test PRIVATE KMS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
