#include "configs/config.h"

#include "gtest/gtest.h"

namespace kms::configs {
namespace {

TEST(ConfigTest, Addresses) {
  Config c;
  EXPECT_EQ(c.GRPCAddress(), ":0");
}

}  // namespace
}  // namespace kms::configs
