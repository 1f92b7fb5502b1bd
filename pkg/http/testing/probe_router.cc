/*
 * Builds the test router. Panic recovery is installed with Use before any route is added, then a
 * JSON 404 for unknown paths, then the two GET routes: /service-info returns a fixed JSON body,
 * and /ping answers 204 with a JSON content type.
 */
#include "pkg/http/testing/probe_router.h"

#include "pkg/http/context.h"
#include "pkg/http/middleware.h"

namespace kms::http::testing {

Router ProbeRouter() {
  Router router;
  router.Use(PanicRecover(
      [](Context& c) { return c.Blob(500, kMimeApplicationJson, kInternalErrorBody); }));
  router.SetNotFoundHandler(
      [](Context& c) { return c.Blob(404, kMimeApplicationJson, kNotFoundBody); });
  router.Add("GET", "/service-info",
             [](Context& c) { return c.Blob(200, kMimeApplicationJson, kInfoBody); });
  router.Add("GET", "/ping", [](Context& c) {
    c.response().SetHeader("Content-Type", kMimeApplicationJson);
    return c.NoContent(204);
  });
  return router;
}

}  // namespace kms::http::testing
