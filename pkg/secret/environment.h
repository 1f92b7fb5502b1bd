// Secret values handed to the process through environment variables, taken out of its
// environment block once read. The block is what /proc/PID/environ shows and what a child
// would inherit; unsetenv would only drop the pointer to the text and leave the text itself
// in place, so the value's bytes are overwritten where they are.
//
// The environment has no lock: call only while no other thread reads or writes it (at start,
// before threads exist, as configuration loading must run anyway).
#ifndef KMS_PKG_SECRET_ENVIRONMENT_H_
#define KMS_PKG_SECRET_ENVIRONMENT_H_

#include <string_view>

namespace kms::secret {

// Overwrites the value of every environment entry named `name` with zero bytes, so it reads as
// set to the empty text from then on and no byte of the value remains in the block. Returns
// whether any entry had a non-empty value. The entry's storage must be writable, as the
// kernel's initial block and setenv's copies are (not a literal handed to putenv).
bool WipeEnvironmentValue(std::string_view name);

}  // namespace kms::secret

#endif  // KMS_PKG_SECRET_ENVIRONMENT_H_
