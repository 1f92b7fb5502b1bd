// One request as handlers see it (method, routing path, query) and the reply they build, with
// the reply helpers every handler uses. A Context belongs to one request on one thread.
#ifndef KMS_PKG_HTTP_CONTEXT_H_
#define KMS_PKG_HTTP_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/json_writer.h"
#include "pkg/http/query.h"
#include "pkg/http/response.h"

namespace kms::http {

// The content type of every JSON reply.
inline constexpr std::string_view kMimeApplicationJson = "application/json; charset=UTF-8";

class Context {
 public:
  // `method` and `raw_query` (the text after "?") are views that must outlive the Context;
  // `path` is the routing path; `logger` is the framework's console logger.
  Context(std::string_view method, std::string path, std::string_view raw_query,
          FrameworkLogger& logger)
      : method_(method), path_(std::move(path)), raw_query_(raw_query), logger_(logger) {}

  std::string_view method() const { return method_; }
  const std::string& path() const { return path_; }
  std::string_view raw_query() const { return raw_query_; }
  // The first decoded value of query parameter `name`; empty when absent.
  std::string QueryParam(std::string_view name) const;
  // The parsed query string (parsed once, on first use).
  const Query& QueryParams() const;

  // Replies `code` with `value` as JSON (indented when the query holds "pretty"), followed by a
  // line feed. Sets Content-Type to kMimeApplicationJson unless one is already set. `value`
  // needs a MarshalJson(JsonWriter&, const T&). Always OK.
  template <typename T>
  absl::Status JSON(int code, const T& value) {
    std::string body;
    JsonWriter w(body, QueryParams().Has("pretty"));
    MarshalJson(w, value);
    body.push_back('\n');
    return Blob(code, kMimeApplicationJson, body);
  }
  // Replies `code` with `body` of `content_type` (unless a content type is already set).
  // Always OK.
  absl::Status Blob(int code, std::string_view content_type, std::string_view body);
  // Replies `code` with no body and no content type. Always OK.
  absl::Status NoContent(int code);

  Response& response() { return response_; }
  // The framework's console logger.
  FrameworkLogger& logger() { return logger_; }

 private:
  std::string_view method_;
  std::string path_;
  std::string_view raw_query_;
  FrameworkLogger& logger_;
  mutable std::optional<Query> query_;
  Response response_;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_CONTEXT_H_
