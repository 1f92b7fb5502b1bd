#include "internal/app/keys/store.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace kms::app::keys {
namespace {

constexpr std::string_view kSecret = "master-secret";
constexpr std::string_view kPepper = "AbCdEfGhIjKlMnOpQrSt";

// Key hex followed by initialisation-vector hex, or the error text.
std::string PairHex(const Store& store, std::string_view id) {
  absl::StatusOr<crypto::Keychain> k = store.RecordsKey(id);
  if (!k.ok()) return "error: " + std::string(k.status().message());
  return k->KeyHexString() + k->InitVectorHexString();
}

struct KnownAnswer {
  std::string name;
  std::string id;
  // printf '%s%s%s' master-secret AbCdEfGhIjKlMnOpQrSt ID | sha256sum
  std::string want;
};

std::vector<KnownAnswer> KnownAnswers() {
  return {
      {"plain", "org-1", "89476006e1084fd0edd53e2f1a6927a3f2c53543a17c6d4b8a71b623f8f0316a"},
      // Secret and pepper alone: an empty identifier is hashed, not refused.
      {"empty", "", "9727876e56ac58ed366d8957a292ef37a7bfb0f3008d576db58a31e1e3ece011"},
      {"upper_case", "ORG-1", "6428d3c22e3d27f71ba516ba671183c1d7d1060cfa3ce97f0f15f981d7ada89c"},
      {"leading_blank", " org-1",
       "5c78f36bbcafe4547a13777f6555e8bd0905a23a63467de802cb1abbd6e21ac3"},
      {"trailing_blank", "org-1 ",
       "166f0f5afab7c5b768ff33b30394133ce36ad0a8cad99dbce62713beb220b5f2"},
      {"nfc", "caf\xc3\xa9", "4e51b63153975238d6b33a80955dfce890063542d1727bb532ca458f18041c6a"},
      {"nfd", "cafe\xcc\x81", "a025d0a9868870f9dd778ae8ac4dc6bcd8b6a25421f8dec43d1c58f768758dc9"},
      {"embedded_nul", std::string("a\0b", 3),
       "1c665029b8210ef8314d55532881d4498fdc68ab9ac24291c93e640cfb831a10"},
      // Around the size where the joined input moves from the stack to the heap.
      {"joined_256_bytes", std::string(223, 'x'),
       "566d11ceb2237badd68abeb914fdefa130f83799792db46d97d8921e5e9f4eb8"},
      {"joined_257_bytes", std::string(224, 'x'),
       "e94d510e2ad93d5cad70c763ef9982d5fff6424ed8380ffd0f457f5fed05151d"},
      {"long", std::string(5000, 'x'),
       "b62c694b41dc1969e2323158a6c399a2576659f4bf2da3ce2877be4f9c3bdc7a"},
  };
}

TEST(StoreTest, RecordsKeyIsTheDigestOfTheJoinedInput) {
  const Store store = NewStore(kSecret, kPepper);
  for (const KnownAnswer& c : KnownAnswers()) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<crypto::Keychain> k = store.RecordsKey(c.id);
    ASSERT_TRUE(k.ok()) << k.status();
    EXPECT_EQ(k->key.size(), 16u);
    EXPECT_EQ(k->init_vector.size(), 16u);
    EXPECT_EQ(k->KeyHexString(), c.want.substr(0, 32));
    EXPECT_EQ(k->InitVectorHexString(), c.want.substr(32));
    // A second call must not see anything left over from the first.
    EXPECT_EQ(PairHex(store, c.id), c.want);
  }
}

TEST(StoreTest, IdentifiersThatLookAlikeGetDifferentPairs) {
  // Every known answer is for a distinct identifier; none may share a pair with another.
  const Store store = NewStore(kSecret, kPepper);
  const std::vector<KnownAnswer> cases = KnownAnswers();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t j = i + 1; j < cases.size(); ++j) {
      EXPECT_NE(PairHex(store, cases[i].id), PairHex(store, cases[j].id))
          << cases[i].name << " vs " << cases[j].name;
    }
  }
}

TEST(StoreTest, EitherSecretChangesEveryPair) {
  struct Case {
    std::string name;
    std::string secret;
    std::string pepper;
    std::string want;  // for "org-1"
  };
  const std::vector<Case> cases = {
      {"same", std::string(kSecret), std::string(kPepper),
       "89476006e1084fd0edd53e2f1a6927a3f2c53543a17c6d4b8a71b623f8f0316a"},
      // printf '%s' other-secretAbCdEfGhIjKlMnOpQrStorg-1 | sha256sum
      {"other_secret", "other-secret", std::string(kPepper),
       "71e9247551131c67e32ccd25339a1e9b01f0eb361489df20276caa87b71108a6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PairHex(NewStore(c.secret, c.pepper), "org-1"), c.want);
  }
  const std::string base = PairHex(NewStore(kSecret, kPepper), "org-1");
  const std::vector<std::pair<std::string, std::string>> changed = {
      {"master-secreT", std::string(kPepper)},
      {std::string(kSecret), "AbCdEfGhIjKlMnOpQrSu"},
      {std::string(kSecret), ""},
      {"", std::string(kPepper)},
  };
  for (const auto& [secret, pepper] : changed) {
    EXPECT_NE(PairHex(NewStore(secret, pepper), "org-1"), base)
        << "secret=" << secret.size() << " bytes, pepper=" << pepper.size() << " bytes";
  }
}

TEST(StoreTest, JoinsWithNothingBetweenTheParts) {
  // No separator or length prefix goes in, so moving bytes across a boundary keeps the input.
  EXPECT_EQ(PairHex(NewStore("ab", "cd"), "ef"), PairHex(NewStore("a", "bcde"), "f"));
  EXPECT_EQ(PairHex(NewStore("abcdef", ""), ""), PairHex(NewStore("", ""), "abcdef"));
}

TEST(StoreTest, MovedStoreKeepsDeriving) {
  Store first = NewStore(kSecret, kPepper);
  Store moved = std::move(first);
  EXPECT_EQ(PairHex(moved, "org-1"),
            "89476006e1084fd0edd53e2f1a6927a3f2c53543a17c6d4b8a71b623f8f0316a");
  Store assigned = NewStore("other-secret", kPepper);
  assigned = std::move(moved);
  EXPECT_EQ(PairHex(assigned, "org-1"),
            "89476006e1084fd0edd53e2f1a6927a3f2c53543a17c6d4b8a71b623f8f0316a");
}

TEST(StoreTest, ConcurrentCallersGetIdenticalPairs) {
  const Store store = NewStore(kSecret, kPepper);
  const std::vector<KnownAnswer> cases = KnownAnswers();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Each thread keeps the first wrong answer it sees, or stays empty.
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads walk the cases from different starting points, so stack and heap joins of
        // different lengths overlap in time.
        const KnownAnswer& c = cases[(i + t) % cases.size()];
        if (std::string got = PairHex(store, c.id); got != c.want) {
          wrong[t] = c.name + ": " + got;
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

}  // namespace
}  // namespace kms::app::keys
