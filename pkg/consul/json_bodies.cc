/*
 * Builds the JSON bodies that the endpoints send and parses the replies they receive, using
 * nlohmann::json. Bodies are built with ordered_json, so keys come out in the order they are set,
 * and the registration leaves out empty values. The parsers read a null reply as empty and skip
 * absent or null fields. Unknown fields are ignored, and the first wrongly typed value stops the
 * parse with a message naming the JSON type found, the type wanted and the field.
 */
#include "pkg/consul/json_bodies.h"

#include "nlohmann/json.hpp"

namespace kms::consul {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Dump(const ordered_json& j) {
  // The text is compact, with no indentation, and non-ASCII UTF-8 is written unescaped. Invalid
  // UTF-8 is replaced with U+FFFD instead of making dump throw.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

const char* TypeName(const json& j) { return j.type_name(); }

// For example, a number found under ServiceID gives "json: cannot unmarshal number into string
// field ServiceID".
absl::Status TypeError(const json& j, std::string_view want, std::string_view field) {
  return absl::InvalidArgumentError("json: cannot unmarshal " + std::string(TypeName(j)) +
                                    " into " + std::string(want) + " field " + std::string(field));
}

// Parse exceptions, including those for an empty body, become InvalidArgument carrying the
// library's message; no exception leaves this file.
absl::StatusOr<json> Parse(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

// The array at the top of a reply; null reads as empty.
absl::StatusOr<json> TopArray(std::string_view body) {
  absl::StatusOr<json> j = Parse(body);
  if (!j.ok()) return j.status();
  // A reply of null reads as an empty array, so callers get an empty list and no error.
  if (j->is_null()) return json::array();
  if (!j->is_array()) return TypeError(*j, "array", "(reply)");
  return j;
}

absl::Status ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // When the key is absent or null, `out` is left as it was; the callers pass default-constructed
  // fields, so these stay empty.
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) return TypeError(*it, "string", key);
  out = it->get<std::string>();
  return absl::OkStatus();
}

}  // namespace

std::string RegistrationBody(const Service& service, const HkSettings& check) {
  ordered_json j = ordered_json::object();
  // Empty strings, empty lists and maps, and a port of 0 are all left out, so the agent never
  // receives them as explicit values.
  if (!service.id.empty()) j["ID"] = service.id;
  if (!service.name.empty()) j["Name"] = service.name;
  if (!service.tags.empty()) j["Tags"] = service.tags;
  if (service.port != 0) j["Port"] = service.port;
  if (!service.address.empty()) j["Address"] = service.address;
  if (!service.meta.empty()) {
    ordered_json meta = ordered_json::object();
    for (const auto& [k, v] : service.meta) meta[k] = v;  // std::map: ascending keys
    j["Meta"] = std::move(meta);
  }
  // The "Check" object is always sent, and becomes {} when every check setting is empty.
  ordered_json c = ordered_json::object();
  auto put = [&c](const char* key, const std::string& value) {
    if (!value.empty()) c[key] = value;
  };
  put("Name", check.name);
  put("Interval", check.interval);
  put("Timeout", check.timeout);
  put("HTTP", check.http);
  put("TCP", check.tcp);
  put("Status", check.status);
  // Only true is written; false is left out like the empty strings.
  if (check.skip_tls_verify) c["TLSSkipVerify"] = true;
  put("DeregisterCriticalServiceAfter", check.deregister_after);
  j["Check"] = std::move(c);
  // "Checks" is always sent as an explicit null.
  j["Checks"] = nullptr;
  return Dump(j);
}

std::string DeregistrationBody(std::string_view node, std::string_view service_id) {
  ordered_json j = ordered_json::object();
  j["Node"] = std::string(node);
  // "Datacenter" and "CheckID" are always sent as empty strings, so only the node and the service
  // ID carry values.
  j["Datacenter"] = "";
  j["ServiceID"] = std::string(service_id);
  j["CheckID"] = "";
  return Dump(j);
}

absl::StatusOr<std::vector<std::string>> ParseDatacenters(std::string_view body) {
  absl::StatusOr<json> j = TopArray(body);
  if (!j.ok()) return j.status();
  std::vector<std::string> out;
  for (const json& item : *j) {
    if (!item.is_string()) return TypeError(item, "string", "(datacenter)");
    out.push_back(item.get<std::string>());
  }
  return out;
}

absl::StatusOr<std::vector<Service>> ParseCatalogServices(std::string_view body) {
  absl::StatusOr<json> j = TopArray(body);
  if (!j.ok()) return j.status();
  std::vector<Service> out;
  out.reserve(j->size());
  for (const json& e : *j) {
    if (!e.is_object()) return TypeError(e, "object", "(catalog entry)");
    Service s;
    // Each pair maps a reply key to the Service member that receives it, so one loop reads all
    // five strings and stops at the first type error.
    for (auto [key, field] : {std::pair{"ServiceID", &s.id},
                              {"ServiceName", &s.name},
                              {"Node", &s.node},
                              {"ServiceAddress", &s.address},
                              {"Datacenter", &s.data_center}}) {
      if (absl::Status st = ReadString(e, key, *field); !st.ok()) return st;
    }
    // Only integers are taken here; 8080.0 is a float to the library and fails the check, while
    // 8080 passes.
    if (auto it = e.find("ServicePort"); it != e.end() && !it->is_null()) {
      if (!it->is_number_integer()) return TypeError(*it, "integer", "ServicePort");
      s.port = it->get<int64_t>();
    }
    if (auto it = e.find("ServiceTags"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return TypeError(*it, "array", "ServiceTags");
      for (const json& t : *it) {
        if (!t.is_string()) return TypeError(t, "string", "ServiceTags");
        s.tags.push_back(t.get<std::string>());
      }
    }
    if (auto it = e.find("ServiceMeta"); it != e.end() && !it->is_null()) {
      if (!it->is_object()) return TypeError(*it, "object", "ServiceMeta");
      // Every meta value must be a string; one value of another type fails the whole reply.
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) return TypeError(v, "string", "ServiceMeta");
        s.meta[k] = v.get<std::string>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

absl::StatusOr<std::vector<std::vector<HealthCheck>>> ParseHealthEntries(std::string_view body) {
  absl::StatusOr<json> j = TopArray(body);
  if (!j.ok()) return j.status();
  std::vector<std::vector<HealthCheck>> out;
  for (const json& e : *j) {
    if (!e.is_object()) return TypeError(e, "object", "(health entry)");
    std::vector<HealthCheck> checks;
    // An entry whose "Checks" is missing or null still adds an empty vector, so the result holds
    // one vector per reply entry, in reply order.
    if (auto it = e.find("Checks"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return TypeError(*it, "array", "Checks");
      for (const json& c : *it) {
        if (!c.is_object()) return TypeError(c, "object", "Checks");
        HealthCheck hc;
        if (absl::Status st = ReadString(c, "CheckID", hc.check_id); !st.ok()) return st;
        if (absl::Status st = ReadString(c, "Status", hc.status); !st.ok()) return st;
        checks.push_back(std::move(hc));
      }
    }
    out.push_back(std::move(checks));
  }
  return out;
}

absl::StatusOr<std::vector<Service>> ParseAgentServices(std::string_view body) {
  absl::StatusOr<json> j = Parse(body);
  if (!j.ok()) return j.status();
  std::vector<Service> out;
  // Like the array replies, null reads as no services.
  if (j->is_null()) return out;
  if (!j->is_object()) return TypeError(*j, "object", "(reply)");
  // The reply is an object keyed by service ID. Its keys come back in ascending order because json
  // stores objects in a std::map.
  for (const auto& [key, entry] : j->items()) {
    if (!entry.is_object()) return TypeError(entry, "object", "(agent service)");
    Service s;
    for (auto [field, target] :
         {std::pair{"ID", &s.id}, {"Service", &s.name}, {"Address", &s.address}}) {
      if (absl::Status st = ReadString(entry, field, *target); !st.ok()) return st;
    }
    // When "ID" is missing, null or empty, the object's key stands in as the service ID.
    if (s.id.empty()) s.id = key;
    if (auto it = entry.find("Port"); it != entry.end() && !it->is_null()) {
      if (!it->is_number_integer()) return TypeError(*it, "integer", "Port");
      s.port = it->get<int64_t>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kms::consul
