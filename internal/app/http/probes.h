// Probes for orchestrators that cannot present a client certificate or know the per-start
// instance id: GET /healthz (liveness) and GET /readyz (readiness) on the plain HTTP endpoint,
// served only with http.healthProbes. Liveness holds while the process serves, its drain
// included; readiness fails from the termination signal on, so a balancer stops sending new
// callers while the process still answers the ones it has.
//
// Threads: the handlers run on the endpoint's loop threads concurrently; they read only the
// `ready` hook, which must be safe to call from any thread.
#ifndef KMS_INTERNAL_APP_HTTP_PROBES_H_
#define KMS_INTERNAL_APP_HTTP_PROBES_H_

#include <functional>
#include <string_view>

#include "pkg/http/json_writer.h"
#include "pkg/http/router.h"

namespace kms::app::endpoint {

inline constexpr std::string_view kHealthzPath = "/healthz";
inline constexpr std::string_view kReadyzPath = "/readyz";

// The body of both probes: {"status":"serving"} or {"status":"not_serving"}.
struct ProbeStatus {
  bool serving = false;
};
void MarshalJson(::kms::http::JsonWriter& w, const ProbeStatus& status);

// Adds GET /healthz, always 200 {"status":"serving"}, and GET /readyz: 200 {"status":"serving"}
// while `ready` (when given) returns true, else 503 {"status":"not_serving"}.
void AddProbeRoutes(::kms::http::Router& router, std::function<bool()> ready);

}  // namespace kms::app::endpoint

#endif  // KMS_INTERNAL_APP_HTTP_PROBES_H_
