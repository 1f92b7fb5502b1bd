#include "pkg/rpc/call.h"

#include <cstdint>
#include <cstring>
#include <exception>

#include "fmt/format.h"
#include "google/protobuf/message_lite.h"
#include "pkg/rpc/wire.h"
#include "pkg/text/utf8.h"

namespace kms::rpc::internal {
namespace {

// Calls kept for reuse per loop.
constexpr size_t kMaxFreeCalls = 1024;
// Request and response buffers up to this size stay with a reused call.
constexpr size_t kKeepBuffer = 1024;
// Request bytes reserved at once when a message prefix announces its length.
constexpr size_t kReserveLimit = 16 * 1024;
// Of the client's own text (a path, a content-type) an error reply echoes at most this much,
// then "...": the reply must not cost much more than the request that caused it.
constexpr size_t kEchoLimit = 128;
// The largest response message: protocol buffers serialize at most 2 GiB - 1 (their sizes are
// ints), below the 4 GiB the gRPC length prefix could frame.
constexpr size_t kMaxResponseMessage = INT32_MAX;

// `text` as an error reply may echo it. The cut never splits a character, so that a message
// echoing valid UTF-8 stays valid UTF-8.
std::string_view Echo(std::string_view text, std::string& buf) {
  if (text.size() <= kEchoLimit) return text;
  buf.assign(text::CutUtf8(text, kEchoLimit));
  buf += "...";
  return buf;
}

}  // namespace

void Call::Reset() {
  answered_ = false;
  reset_after_reply_ = false;
  credit_ = {};
  live_ = {};
  started_ = {};
  method_ = nullptr;
  header_bytes_ = 0;
  headers_too_large_ = false;
  post_ = false;
  te_seen_ = false;
  te_trailers_ = false;
  content_type_ok_ = false;
  content_type_.clear();
  path_error_.clear();
  encoding_.clear();
  deadline_ = std::chrono::steady_clock::time_point::max();
  receive_by_ = std::chrono::steady_clock::time_point::max();
  receive_by_set_ = false;
  reply_bytes_ = 0;
  status_reply_ = false;
  prefix_have_ = 0;
  in_message_ = false;
  need_ = 0;
  messages_ = 0;
  body_.clear();
  if (body_.capacity() > kKeepBuffer) std::string().swap(body_);
  response_.clear();
  if (response_.capacity() > kKeepBuffer) std::string().swap(response_);
  response_off_ = 0;
}

void Call::OnHeader(std::string_view name, std::string_view value) {
  header_bytes_ += static_cast<uint32_t>(wire::HeaderFieldSize(name.size(), value.size()));
  if (header_bytes_ > options_->max_header_list_size) headers_too_large_ = true;
  if (headers_too_large_ || name.empty()) return;
  if (name[0] == ':') {
    if (name == ":method") {
      post_ = value == "POST";
    } else if (name == ":path") {
      method_ = methods_->Find(value);
      path_error_.clear();
      // Classified on the whole path, echoed cut.
      if (method_ == nullptr) {
        std::string cut;
        std::string_view service, method;
        if (!wire::SplitMethodPath(value, &service, &method)) {
          path_error_ = fmt::format("malformed method name: \"{}\"", Echo(value, cut));
        } else if (methods_->HasService(service)) {
          std::string cut_service;
          path_error_ = fmt::format("unknown method {} for service {}", Echo(method, cut),
                                    Echo(service, cut_service));
        } else {
          path_error_ = fmt::format("unknown service {}", Echo(service, cut));
        }
      }
    }
    return;
  }
  if (name == "content-type") {
    content_type_ok_ = wire::IsGrpcProtoContentType(value);
    if (!content_type_ok_) {
      std::string cut;
      content_type_ = Echo(value, cut);
    }
  } else if (name == "te") {
    te_seen_ = true;
    te_trailers_ = value == "trailers";
  } else if (name == "grpc-timeout") {
    // A malformed timeout is ignored: the call then has only the receive time limit.
    if (std::optional<std::chrono::nanoseconds> t = wire::ParseTimeout(value)) {
      deadline_ = std::chrono::steady_clock::now() + *t;
    }
  } else if (name == "grpc-encoding") {
    encoding_ = value;
  }
}

Refusal Call::CheckHeaders() const {
  if (headers_too_large_) {
    return {absl::ResourceExhaustedError("received initial metadata size exceeds limit")};
  }
  if (!post_) return {absl::UnknownError("Bad method header")};
  if (!te_seen_) return {absl::UnknownError("Missing :te header")};
  if (!te_trailers_) return {absl::UnknownError("Bad :te header")};
  if (!content_type_ok_) {
    // Not a gRPC request: 415 tells a plain HTTP client so, the status a gRPC client.
    return {absl::InvalidArgumentError(
                fmt::format("invalid gRPC request content-type \"{}\"", content_type_)),
            "415"};
  }
  if (method_ == nullptr) {
    // No :path at all is malformed too.
    if (path_error_.empty()) return {absl::UnimplementedError("malformed method name: \"\"")};
    return {absl::UnimplementedError(path_error_)};
  }
  return {};
}

Refusal Call::OnData(const uint8_t* data, size_t len) {
  while (len > 0) {
    if (!in_message_) {
      size_t take = std::min<size_t>(wire::kPrefixSize - prefix_have_, len);
      std::memcpy(prefix_ + prefix_have_, data, take);
      prefix_have_ = static_cast<uint8_t>(prefix_have_ + take);
      data += take;
      len -= take;
      if (prefix_have_ < wire::kPrefixSize) break;
      prefix_have_ = 0;
      uint32_t length = wire::PrefixLength(prefix_);
      if (messages_ > 0) {
        return {absl::InternalError("unary request has more than one message")};
      }
      if (prefix_[0] == 1) {
        return {absl::UnimplementedError(fmt::format(
                    "compressed request with grpc-encoding \"{}\" not supported; only identity is",
                    encoding_)),
                "200", true};
      }
      if (prefix_[0] != 0) return {absl::InternalError("malformed message prefix")};
      if (length > options_->max_receive_message_size) {
        return {
            absl::ResourceExhaustedError(fmt::format("received message larger than max ({} vs. {})",
                                                     length, options_->max_receive_message_size))};
      }
      need_ = length;
      // One allocation for a small message; a large one grows as it arrives, so announcing
      // much costs nothing until it is sent.
      body_.reserve(std::min<size_t>(length, kReserveLimit));
      in_message_ = length > 0;
      if (length == 0) messages_++;
      continue;
    }
    size_t take = std::min<size_t>(need_, len);
    body_.append(reinterpret_cast<const char*>(data), take);
    need_ -= static_cast<uint32_t>(take);
    data += take;
    len -= take;
    if (need_ == 0) {
      in_message_ = false;
      messages_++;
    }
  }
  return {};
}

absl::Status Call::Finish() {
  if (in_message_ || prefix_have_ > 0) return absl::InternalError("request ended inside a message");
  if (messages_ == 0) return absl::InternalError("unary request has no message");
  if (deadline_ != std::chrono::steady_clock::time_point::max() &&
      std::chrono::steady_clock::now() >= deadline_) {
    return absl::DeadlineExceededError("Deadline Exceeded");
  }
  return Invoke();
}

absl::Status Call::Invoke() {
  const ServerOptions& options = *options_;
  const CallContext ctx{.deadline = deadline_, .method = method_->path};
  bool encoded = false;
  size_t oversized = 0;  // the size of a response too large to send
  auto decode = [this](google::protobuf::MessageLite& message) -> absl::Status {
    if (!message.ParseFromArray(body_.data(), static_cast<int>(body_.size()))) {
      return absl::InternalError("error unmarshalling request");
    }
    return absl::OkStatus();
  };
  auto encode = [this, &encoded, &oversized](const google::protobuf::MessageLite& response) {
    size_t n = response.ByteSizeLong();
    if (n > kMaxResponseMessage) {
      oversized = n;
      return;
    }
    response_.resize(wire::kPrefixSize + n);
    auto* out = reinterpret_cast<uint8_t*>(response_.data());
    wire::PutPrefix(out, static_cast<uint32_t>(n));
    response.SerializeWithCachedSizesToArray(out + wire::kPrefixSize);
    encoded = true;
  };
  const UnaryServerInterceptor* interceptor = options.interceptor ? &options.interceptor : nullptr;
  absl::Status status;
  // The loop's outermost guard for a handler: a throwing handler fails its call, not the server.
  try {
    status = method_->handler->Run(ctx, decode, interceptor, encode);
  } catch (const std::exception& e) {
    if (options.error_log)
      options.error_log(fmt::format("handler {} threw: {}", method_->path, e.what()));
    status = absl::InternalError("handler failed");
  } catch (...) {
    if (options.error_log) options.error_log(fmt::format("handler {} threw", method_->path));
    status = absl::InternalError("handler failed");
  }
  if (status.ok() && oversized > 0) {
    // The handler's fault, not the caller's: the call fails as a grpc++ server fails a response
    // it cannot serialize, and the operator is told.
    if (options.error_log) {
      options.error_log(
          fmt::format("handler {} returned a response of {} bytes; at most {} can be sent",
                      method_->path, oversized, kMaxResponseMessage));
    }
    return absl::InternalError("Failed to serialize message");
  }
  if (status.ok() && !encoded) {
    // A handler that succeeds without handing a response to encode (possible outside
    // UnaryMethodHandler) gets the empty message, as a default response encodes.
    response_.assign(wire::kPrefixSize, '\0');
  }
  return status;
}

void Call::DropBody() {
  body_.clear();
  if (body_.capacity() > kKeepBuffer) std::string().swap(body_);
}

size_t Call::ReadResponse(uint8_t* out, size_t len, bool* done) {
  size_t n = std::min(len, response_.size() - response_off_);
  std::memcpy(out, response_.data() + response_off_, n);
  response_off_ += n;
  *done = response_off_ == response_.size();
  return n;
}

std::unique_ptr<Call> CallPool::New(const ServerOptions& options, const MethodTable& methods) {
  if (free_.empty()) return std::make_unique<Call>(options, methods);
  std::unique_ptr<Call> c = std::move(free_.back());
  free_.pop_back();
  c->Bind(options, methods);
  return c;
}

void CallPool::Free(std::unique_ptr<Call> call) {
  if (free_.size() >= kMaxFreeCalls) return;
  call->Reset();
  free_.push_back(std::move(call));
}

}  // namespace kms::rpc::internal
