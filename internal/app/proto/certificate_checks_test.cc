/*
 * Tests CertificateNotices and RenewalReminder against certificates generated at run time, with
 * validity windows placed relative to the current time. The table test writes each case's CA
 * bundle and server pair into a fresh temporary directory through Material. It builds the server
 * material the way the server does, then matches each notice's kind and text against a pattern in
 * which {cert} and {ca} stand for the written paths. The reminder test runs a reminder at a 10 ms
 * period, waits for repeats, switches the served certificate and times destruction at a short
 * period and at the day-long one.
 */
#include "internal/app/proto/certificate_checks.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/rpc/testing/test_certs.h"

namespace kms::app::proto {
namespace {

using rpc::testing::IssueCert;
using rpc::testing::MakeCa;
using rpc::testing::PemPair;
using rpc::testing::Validity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Validity bounds below are offsets in seconds from now, as the expected notices show: {-2 * kDay,
// -kDay} is already expired and {kDay, 2 * kDay} is not yet valid.
constexpr long kDay = 24 * 3600;

// The material a server would serve from files holding `ca` and `server`.
rpc::ServerTlsMaterial Material(const rpc::testing::TempDir& dir, const std::string& ca,
                                const PemPair& server, rpc::TlsFiles& files) {
  // The paths are returned through `files` so that the caller can put them into the expected texts
  // and pass them to CertificateNotices. The names are fixed, so every call in one directory
  // writes to the same three names.
  files = {dir.Write("ca.pem", ca), dir.Write("server.pem", server.cert),
           dir.Write("server.key", server.key)};
  // The same two steps as LoadTlsMaterial in server.cc: read the three files, then build the
  // material from those bytes.
  absl::StatusOr<rpc::ServerTlsMaterial> m =
      rpc::BuildServerTlsMaterial(files, rpc::ReadTlsFiles(files));
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. A build failure
  // is recorded and an empty material is returned, so the calling loop still runs.
  EXPECT_TRUE(m.ok()) << m.status();
  return m.ok() ? *std::move(m) : rpc::ServerTlsMaterial{};
}

TEST(CertificateNoticesTest, LapsedCertificatesAndNearRenewals) {
  // The server certificate is signed by `server_ca`, while the CA file holds `client_ca` and its
  // companions, so CA notices concern only the bundle under test.
  const PemPair server_ca = MakeCa("server ca");
  const PemPair client_ca = MakeCa("client ca");
  struct Case {
    std::string name;
    std::string ca;  // the CA file's content
    Validity server;
    // Each entry is split at its first colon. The part up to and including ": " must match the
    // kind, and the rest must appear in the notice text. Entries that stop at "20" pin only the
    // start of the printed year, not the exact date.
    std::vector<std::string> want;  // "lapsed: <part of the text>" or "renew: ..."
  };
  // `expired_ca` was valid from two days ago until yesterday, and `future_ca` is valid from
  // tomorrow for one day.
  const std::string expired_ca = MakeCa("old client ca", {-2 * kDay, -kDay}).cert;
  const std::string future_ca = MakeCa("next client ca", {kDay, 2 * kDay}).cert;
  // The renewal cases show the day count rounded up: 6 * kDay ahead, a little less by the time of
  // the check, reads "within 6 days", and 3600 seconds reads "within 1 day". Seven days and an
  // hour gives no notice. The bundle case expects one notice per lapsed CA, in file order, and
  // none for the valid CA.
  const std::vector<Case> cases = {
      {"all in date", client_ca.cert, {}, {}},
      {"server certificate expired",
       client_ca.cert,
       {-2 * kDay, -kDay},
       {"lapsed: TLS cert file {cert}: certificate \"CN=kms server\" is expired (notBefore 20"}},
      {"server certificate not yet valid",
       client_ca.cert,
       {kDay, 2 * kDay},
       {"lapsed: TLS cert file {cert}: certificate \"CN=kms server\" is not yet valid (notBefore "
        "20"}},
      {"six days left",
       client_ca.cert,
       {-kDay, 6 * kDay},
       {"renew: TLS cert file {cert}: certificate \"CN=kms server\" expires within 6 days "
        "(notAfter 20"}},
      {"hours left", client_ca.cert, {-kDay, 3600}, {"renew: expires within 1 day (notAfter"}},
      {"seven days and more left", client_ca.cert, {-kDay, 7 * kDay + 3600}, {}},
      {"one CA of the bundle expired, one not yet valid",
       client_ca.cert + expired_ca + future_ca,
       {},
       {"lapsed: TLS ca file {ca}: CA certificate \"CN=old client ca\" is expired (notBefore 20",
        "lapsed: TLS ca file {ca}: CA certificate \"CN=next client ca\" is not yet valid"}},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no case reads another case's files.
    rpc::testing::TempDir dir;
    rpc::TlsFiles files;
    const rpc::ServerTlsMaterial m =
        Material(dir, c.ca, IssueCert(server_ca, "kms server", true, c.server), files);
    // The current time passed here is on the same clock the certificates were issued against,
    // which keeps the relative offsets meaningful.
    const std::vector<CertificateNotice> got = CertificateNotices(files, m, std::time(nullptr));
    // The count is asserted first, so the loop below never indexes past `want`.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.want[i];
      for (const auto& [name, path] :
           {std::pair<std::string, std::string>{"{cert}", files.cert_file},
            {"{ca}", files.ca_file}}) {
        // Only the first occurrence of each placeholder is replaced, which is enough because every
        // pattern names each file at most once.
        if (const size_t at = want.find(name); at != std::string::npos)
          want.replace(at, name.size(), path);
      }
      // The kind is rebuilt from the lapsed flag so that both halves of the pattern are checked
      // against one string.
      const std::string kind = got[i].lapsed ? "lapsed: " : "renew: ";
      const std::string text = kind + got[i].text;
      // With "renew: expires within 1 day", find(':') is 5, so substr(0, 7) is "renew: " and the
      // substr(7) below is "expires within 1 day (notAfter".
      EXPECT_THAT(text, HasSubstr(want.substr(0, want.find(':') + 2))) << c.name;
      EXPECT_THAT(text, HasSubstr(want.substr(want.find(':') + 2))) << c.name;
    }
  }
}

// The reminder repeats while the served certificate is near its end, about whatever is served
// now, and stops at once when destroyed.
TEST(RenewalReminderTest, RepeatsForTheServedCertificate) {
  const PemPair ca = MakeCa("server ca");
  rpc::testing::TempDir dir;
  rpc::TlsFiles files;
  const rpc::ServerTlsMaterial ending =
      Material(dir, ca.cert, IssueCert(ca, "ending", true, {-kDay, 3 * kDay}), files);
  const rpc::ServerTlsMaterial renewed =
      Material(dir, ca.cert, IssueCert(ca, "renewed", true, {-kDay, 90 * kDay}), files);
  // `mu` guards `warnings` because the callback runs on the reminder's own thread while the test
  // thread polls.
  std::mutex mu;
  std::vector<std::string> warnings;
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return warnings.size();
  };
  // A 10 ms period lets several repeats arrive within the test.
  absl::StatusOr<std::unique_ptr<RenewalReminder>> reminder =
      RenewalReminder::Start(files.cert_file, ending.certificate, std::chrono::milliseconds(10),
                             [&](const std::string& w) {
                               std::lock_guard<std::mutex> lock(mu);
                               warnings.push_back(w);
                             });
  ASSERT_TRUE(reminder.ok()) << reminder.status();
  // Polls for at most 500 × 10 ms, about five seconds, before the ASSERT below reports a stalled
  // reminder.
  for (int i = 0; i < 500 && count() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(count(), 3u);
  {
    std::lock_guard<std::mutex> lock(mu);
    // The validity {-kDay, 3 * kDay} leaves just under three days, which rounds up to "within 3
    // days".
    EXPECT_THAT(warnings.front(), HasSubstr("certificate \"CN=ending\" expires within 3 days"));
  }
  (*reminder)->Serve(renewed.certificate);
  // The 30 ms lets any warning already under way land before the count is taken. The following 100
  // ms, about ten periods, must add none, because a 90-day certificate lies outside the renewal
  // window.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const size_t settled = count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(), settled);

  const auto start = std::chrono::steady_clock::now();
  // Resetting the unique_ptr destroys the reminder. The destructor must stop its thread promptly,
  // well within the five-second bound.
  reminder->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A day-long period does not hold the destruction either.
  absl::StatusOr<std::unique_ptr<RenewalReminder>> daily = RenewalReminder::Start(
      files.cert_file, ending.certificate, kRenewalReminderPeriod, [](const std::string&) {});
  ASSERT_TRUE(daily.ok());
  const auto daily_start = std::chrono::steady_clock::now();
  // Destruction must not wait out the day-long kRenewalReminderPeriod before the thread notices it
  // should stop.
  daily->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - daily_start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kms::app::proto
