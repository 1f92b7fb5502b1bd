// Any bytes a client sends to the HTTP endpoint, read in any pieces, get the same answers: the
// connection protocol with the service's own router never crashes, always advances, and hands
// out only whole replies that begin with a status line; once it ends the connection, it sends
// nothing more.
//
// Input: the bytes of one connection. They are fed twice, once in a single read and once in
// reads of 1 to 16 bytes chosen from the input itself, each time followed by the end of input
// once the protocol asks for more; both runs must send the same replies (Date values aside)
// and end the same way. One difference is allowed: a header section that never ends may be
// refused as soon as a fault shows in what has arrived, which depends on where the reads split
// it, or be dropped silently when the input ends; so one run may have one refusal more at the
// end where the other closed without a reply.
#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "internal/app/http/server.h"
#include "pkg/http/connection_protocol.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/router.h"

namespace {

using kms::http::ConnectionProtocol;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The service's endpoint as a socket would reach it; panic reports (none expected) are dropped.
struct Endpoint {
  kms::configs::Config cfg;
  kms::http::Router router;
  kms::http::FrameworkLogger logger;

  Endpoint()
      : cfg(MakeConfig()),
        router(kms::app::endpoint::NewRouter(cfg)),
        logger(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}

  static kms::configs::Config MakeConfig() {
    kms::configs::Config cfg;
    cfg.service_node_id = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
    cfg.service_version = "1.2.3";
    return cfg;
  }
};

// What one connection sent, with every Date value blanked (it may change between the runs).
struct Transcript {
  std::vector<std::string> replies;
  ConnectionProtocol::Action last = ConnectionProtocol::Action::kRead;

  std::string Text() const {
    std::string all;
    for (const std::string& r : replies) all += r;
    return all;
  }
};

// Whether `longer` is `shorter` with one refusal of the HTTP layer added where `shorter` ended
// the connection without a reply.
bool OnlyAnUnfinishedHeaderRefused(const Transcript& shorter, const Transcript& longer) {
  if (shorter.last != ConnectionProtocol::Action::kClose) return false;
  if (longer.last != ConnectionProtocol::Action::kWriteAndClose) return false;
  if (longer.replies.size() != shorter.replies.size() + 1) return false;
  if (!std::equal(shorter.replies.begin(), shorter.replies.end(), longer.replies.begin())) {
    return false;
  }
  return longer.replies.back().find("Content-Type: text/plain; charset=utf-8\r\n") !=
         std::string::npos;
}

void CheckReply(std::string_view out) {
  if (out.substr(0, 9) != "HTTP/1.1 " || out.find("\r\n\r\n") == std::string_view::npos) {
    Fail("not a whole reply", out);
  }
}

std::string BlankDates(std::string_view out) {
  std::string s(out);
  for (size_t at = s.find("\r\nDate: "); at != std::string::npos;
       at = s.find("\r\nDate: ", at + 2)) {
    const size_t end = s.find("\r\n", at + 2);
    s.replace(at + 8, end - (at + 8), "-");
  }
  return s;
}

// Runs one connection over `input`, `next_piece` giving the size of each read.
template <typename NextPiece>
Transcript Run(Endpoint& e, std::string_view input, NextPiece next_piece) {
  ConnectionProtocol protocol(e.router, e.logger);
  const std::string_view all = input;
  Transcript t;
  // Every step but a read makes progress on a request, and every request takes input bytes.
  const size_t step_limit = 4 * input.size() + 16;
  for (size_t steps = 0;; ++steps) {
    if (steps > step_limit) Fail("the protocol does not advance", all);
    const ConnectionProtocol::Action a = protocol.Next();
    t.last = a;
    if (a == ConnectionProtocol::Action::kRead) {
      if (input.empty()) {
        protocol.ReceiveEof();
        continue;
      }
      const size_t n = std::min(next_piece(), input.size());
      protocol.Receive(input.substr(0, n));
      input.remove_prefix(n);
      continue;
    }
    if (a == ConnectionProtocol::Action::kClose) break;
    CheckReply(protocol.output());
    t.replies.push_back(BlankDates(protocol.output()));
    if (a == ConnectionProtocol::Action::kWriteAndClose) {
      if (protocol.Next() != ConnectionProtocol::Action::kClose) {
        Fail("the protocol goes on after ending the connection", all);
      }
      break;
    }
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoint* const endpoint = new Endpoint();  // for the whole run
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Transcript whole = Run(*endpoint, input, [&] { return input.size(); });
  uint32_t state = 2166136261u;  // FNV-1a of the input picks the piece sizes
  for (uint8_t b : input) state = (state ^ b) * 16777619u;
  const Transcript pieces = Run(*endpoint, input, [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<size_t>((state >> 16) % 16 + 1);
  });
  if ((whole.replies != pieces.replies || whole.last != pieces.last) &&
      !OnlyAnUnfinishedHeaderRefused(whole, pieces) &&
      !OnlyAnUnfinishedHeaderRefused(pieces, whole)) {
    Fail("the replies depend on how the input was split",
         "whole:\n" + whole.Text() + "\npieces:\n" + pieces.Text());
  }
  return 0;
}
