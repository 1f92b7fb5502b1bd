// Any bytes a client sends into one plain connection's HTTP/2 session end without a crash, a
// hang or a leak: they are handed over in pieces of uneven size, as a socket would, with a
// trivial service registered so that well-formed calls reach a handler, and everything the
// session queues for sending is drained after each piece. The limits are small so that short
// inputs reach the paths that refuse oversized headers and messages and withhold credit.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wrappers.pb.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/http2_session.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/server.h"
#include "pkg/rpc/service.h"

namespace {

using kms::rpc::BoundMethod;
using kms::rpc::CallContext;
using kms::rpc::DecodeFunc;
using kms::rpc::EncodeFunc;
using kms::rpc::MethodHandler;
using kms::rpc::ServerOptions;
using kms::rpc::UnaryServerInterceptor;
using kms::rpc::internal::CallPool;
using kms::rpc::internal::Http2Session;
using kms::rpc::internal::MethodTable;

// Pieces handed to the session in turn, so frames arrive split at many places.
constexpr size_t kPieces[] = {1, 13, 509, 4096};
// Output drained per Send call; more than one call is made when more is queued.
constexpr size_t kSendChunk = 64 * 1024;

// "/fuzz.Echo/Say": echoes a StringValue; the text "fail" gets a status with a message that
// needs percent-encoding.
class EchoHandler final : public MethodHandler {
 public:
  absl::Status Run(const CallContext&, DecodeFunc decode, const UnaryServerInterceptor*,
                   EncodeFunc encode) const override {
    google::protobuf::StringValue text;
    if (absl::Status s = decode(text); !s.ok()) return s;
    if (text.value() == "fail") return absl::InvalidArgumentError("refused:\n100%");
    encode(text);
    return absl::OkStatus();
  }
};

struct Harness {
  Harness() {
    // Undecodable requests are expected here; protobuf would log each one.
    google::protobuf::SetLogHandler(nullptr);
    options.max_concurrent_streams = 8;
    options.max_header_list_size = 1024;
    options.max_receive_message_size = 4096;
    options.initial_stream_window = 1024;
    options.connection_buffer_budget = 2048;
    std::vector<BoundMethod> methods;
    methods.push_back(BoundMethod{"/fuzz.Echo/Say", std::make_unique<EchoHandler>()});
    if (!table.Add("fuzz.Echo", std::move(methods)).ok()) std::abort();
  }
  ServerOptions options;
  MethodTable table;
  CallPool pool;  // shared by every input, as a loop's pool is by its connections
};

// Sends what the session queued; false once the session failed.
bool Drain(Http2Session& session) {
  std::string out;
  do {
    out.clear();
    if (!session.Send(out, kSendChunk)) return false;
  } while (!out.empty());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  Http2Session session(harness.options, harness.table, harness.pool);
  if (!session.Start()) {
    std::fprintf(stderr, "the session did not start\n");
    std::abort();
  }
  size_t off = 0;
  for (size_t i = 0; off < size && Drain(session) && session.Alive(); ++i) {
    const size_t n = std::min(kPieces[i % std::size(kPieces)], size - off);
    if (!session.Receive(data + off, n)) break;
    off += n;
  }
  Drain(session);
  return 0;
}
