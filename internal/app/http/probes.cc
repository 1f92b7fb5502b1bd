#include "internal/app/http/probes.h"

#include <string>
#include <utility>

namespace kms::app::endpoint {

void MarshalJson(::kms::http::JsonWriter& w, const ProbeStatus& status) {
  w.BeginObject();
  w.Key("status");
  w.String(status.serving ? "serving" : "not_serving");
  w.EndObject();
}

void AddProbeRoutes(::kms::http::Router& router, std::function<bool()> ready) {
  // A process that answers at all is alive, draining or not: restarting it for its drain would
  // cut off the calls the drain is there for.
  router.Add("GET", std::string(kHealthzPath),
             [](::kms::http::Context& c) { return c.JSON(200, ProbeStatus{true}); });
  router.Add("GET", std::string(kReadyzPath), [ready = std::move(ready)](::kms::http::Context& c) {
    const bool serving = !ready || ready();
    return c.JSON(serving ? 200 : 503, ProbeStatus{serving});
  });
}

}  // namespace kms::app::endpoint
