// Private temporary directories for process-level tests, one per test, for the configuration
// and output files of the processes they start. Stateless; safe from any thread.
#ifndef KMS_TESTS_SUPPORT_TEMP_DIR_H_
#define KMS_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace kms::testing {

// Makes the directory "<system temporary directory>/<prefix>XXXXXX" (mode 700) and returns its
// path; empty, with errno set, when that fails.
std::string MakeTempDir(std::string_view prefix);

// Removes `dir` and everything in it; what cannot be removed is left.
void RemoveTempDir(const std::string& dir);

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_TEMP_DIR_H_
