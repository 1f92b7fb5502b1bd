#include "pkg/http/testing/probe_router.h"

#include <cstdint>
#include <string>

#include "pkg/http/context.h"
#include "pkg/http/json_writer.h"
#include "pkg/http/middleware.h"

namespace kms::http::testing {
namespace {

struct ErrorBody {
  int64_t code = 0;
  std::string message;
};

void MarshalJSON(JSONWriter& w, const ErrorBody& b) {
  w.BeginObject();
  w.Key("code");
  w.Int(b.code);
  w.Key("message");
  w.String(b.message);
  w.EndObject();
}

}  // namespace

Router ProbeRouter() {
  Router router;
  router.Use(PanicRecover([](Context& c) {
    return c.JSON(500, ErrorBody{500, "Internal Server Error"});
  }));
  router.SetNotFoundHandler([](Context& c) {
    return c.JSON(404, ErrorBody{404, "Method not found"});
  });
  router.Add("GET", "/service-info",
             [](Context& c) { return c.Blob(200, kMIMEApplicationJSON, kInfoBody); });
  router.Add("GET", "/ping", [](Context& c) {
    c.response().SetHeader("Content-Type", kMIMEApplicationJSON);
    return c.NoContent(204);
  });
  return router;
}

}  // namespace kms::http::testing
