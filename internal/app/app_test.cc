#include "internal/app/app.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::app {
namespace {

TEST(AppTest, StartAndShutDownWithEmptyStages) {
  struct Case {
    std::string name;
    bool consul;
  };
  const std::vector<Case> cases = {{"consul off", false}, {"consul on", true}};
  for (const auto& c : cases) {
    // Like the process, never destroyed: the serving threads keep reading both.
    auto* config = new configs::Config;
    config->RecordsMasterKeySecret = "secret";
    config->RecordsPepper = "TestPepper0123456789";
    config->GRPC.Host = "127.0.0.1";
    config->HTTP.Host = "127.0.0.1";
    config->Log.Level = 2;
    config->Consul.Enabled = c.consul;
    App* app = NewApp(*config).release();
    ASSERT_NE(app, nullptr) << c.name;
    EXPECT_TRUE(app->Start().ok()) << c.name;
    app->GracefulDown();
  }
}

TEST(AppTest, LoggerStageFailureStopsStart) {
  configs::Config config;
  config.RecordsMasterKeySecret = "secret";
  config.Log.WriteToFile = true;  // and no path
  std::unique_ptr<App> app = NewApp(config);
  absl::Status s = app->Start();
  EXPECT_EQ(std::string(s.message()), "init logger: empty logs file path");
}

TEST(StartServingTaskTest, ServerErrorReachesTheHandler) {
  struct Case {
    std::string name;
    absl::Status serveResult;
  };
  const std::vector<Case> cases = {
      {"listen failure", absl::UnknownError("listen tcp :1: bind: permission denied")},
      {"other code kept", absl::InternalError("serve: broken")},
  };
  for (const auto& c : cases) {
    std::promise<absl::Status> reported;
    ASSERT_TRUE(StartServingTask([&] { return c.serveResult; },
                                 [&](const absl::Status& s) { reported.set_value(s); })
                    .ok())
        << c.name;
    std::future<absl::Status> got = reported.get_future();
    // Only a guard against hanging forever; the wait length is not what is tested.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_EQ(got.get(), c.serveResult) << c.name;
  }
}

}  // namespace
}  // namespace kms::app
