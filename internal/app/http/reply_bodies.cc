/*
 * Writes the endpoint's reply bodies through a JsonWriter, each as an object with its keys in a
 * fixed order. The ServiceInfoBody encoder hands off to the ServiceInfo encoder, so both produce
 * the same text.
 */
#include "internal/app/http/reply_bodies.h"

namespace kms::app::endpoint {

void MarshalJson(JsonWriter& w, const ErrorMessage& m) {
  w.BeginObject();
  w.Key("code");
  w.Int(m.code);
  w.Key("message");
  w.String(m.message);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const version::ServiceInfo& info) {
  w.BeginObject();
  w.Key("stand");
  w.String(info.stand.str());
  w.Key("version");
  w.BeginObject();
  w.Key("Major");
  w.Int(info.version.major);
  w.Key("Minor");
  w.Int(info.version.minor);
  w.Key("Patch");
  w.Int(info.version.patch);
  w.EndObject();
  w.Key("rawVersion");
  w.String(info.raw_version);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const ServiceInfoBody& body) { MarshalJson(w, body.info); }

}  // namespace kms::app::endpoint
