// The JSON bodies the service's HTTP endpoint replies with: the error body ErrorMessage and the
// service information of /service-info. Stateless encoders; any thread.
#ifndef KMS_INTERNAL_APP_HTTP_REPLY_BODIES_H_
#define KMS_INTERNAL_APP_HTTP_REPLY_BODIES_H_

#include <cstdint>
#include <string>

#include "pkg/http/json_writer.h"
#include "pkg/version/version.h"

namespace kms::app::endpoint {

using ::kms::http::JsonWriter;

// The JSON error body of the endpoint: {"code":404,"message":"Method not found"}.
struct ErrorMessage {
  int64_t code = 0;
  std::string message;
};

// Encodes `m` with the keys "code" and "message" in that order.
void MarshalJson(JsonWriter& w, const ErrorMessage& m);

// {"stand":...,"version":{"Major":..,"Minor":..,"Patch":..},"rawVersion":...}
void MarshalJson(JsonWriter& w, const version::ServiceInfo& info);

// The body of /service-info. A type of this package, so that the framework's Context::JSON
// finds its encoder (MarshalJson of `info`) by the argument's namespace.
struct ServiceInfoBody {
  version::ServiceInfo info;
};
void MarshalJson(JsonWriter& w, const ServiceInfoBody& body);

}  // namespace kms::app::endpoint

#endif  // KMS_INTERNAL_APP_HTTP_REPLY_BODIES_H_
