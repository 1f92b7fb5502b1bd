// What the service must hand out, computed independently of its code: the SHA-256 of master
// secret, pepper and organization id, whose first half is the key and second half the
// initialisation vector.
#ifndef KMS_TESTS_SUPPORT_KNOWN_ANSWER_H_
#define KMS_TESTS_SUPPORT_KNOWN_ANSWER_H_

#include <string>

namespace kms::testing {

// The key and the initialisation vector, each as 32 lowercase hex digits.
struct HexKeyPair {
  std::string key;
  std::string iv;
};

HexKeyPair KnownAnswer(const std::string& secret, const std::string& pepper,
                       const std::string& org);

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_KNOWN_ANSWER_H_
