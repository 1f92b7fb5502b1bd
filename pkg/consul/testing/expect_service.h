// A check of a service instance read back from the catalog, field by field, for the client's
// tests. Header-only.
#ifndef KMS_PKG_CONSUL_TESTING_EXPECT_SERVICE_H_
#define KMS_PKG_CONSUL_TESTING_EXPECT_SERVICE_H_

#include "gtest/gtest.h"
#include "pkg/consul/records.h"

namespace kms::consul::testing {

// Expects every field of `got` to equal `want`'s; a failure names the field.
inline void ExpectService(const Service& got, const Service& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.node, want.node);
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.tags, want.tags);
  EXPECT_EQ(got.meta, want.meta);
  EXPECT_EQ(got.data_center, want.data_center);
}

}  // namespace kms::consul::testing

#endif  // KMS_PKG_CONSUL_TESTING_EXPECT_SERVICE_H_
