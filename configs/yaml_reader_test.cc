/*
 * Runs YAML text through UnmarshalConfig end to end and checks the record it produces or the exact
 * error it returns. ExpectLoads builds each expected record by applying a case's lambda to a
 * default Config and compares the whole of both; ExpectFails checks the status code and the full
 * message, and that a record with a preset field survives the failed read unchanged. The cases
 * cover key matching, nulls, how each field type takes scalars, anchors, aliases and merges,
 * collection keys, the non-specific tag, syntax errors, size and depth limits, and the
 * alias-expansion threshold. A final pass feeds random bytes and only requires that any error
 * begins with "yaml: ".
 */
#include "configs/yaml_reader.h"

#include <chrono>
#include <functional>
#include <random>
#include <string>

#include "configs/alias_limit.h"
#include "configs/config_test_util.h"
#include "fmt/format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kms::configs {
namespace {

using std::chrono::nanoseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Concatenates `n` copies of `s`; an `n` of zero gives an empty string. Used to build inputs of up
// to several million bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  // The final size is known up front, so even the five-million-bracket input costs one allocation
  // rather than repeated regrowth.
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The bytes of a literal, embedded NULs included.
template <std::size_t N>
std::string Bytes(const char (&s)[N]) {
  // `N` counts the literal's terminating NUL, so `N - 1` bytes are kept. The pointer-and-length
  // constructor keeps embedded NULs, which a plain `const char*` would stop at. For example,
  // Bytes("a\0b") holds three bytes, not one.
  return std::string(s, N - 1);
}

// The TLS sub-section a file produces when it gives only `isEnabled: true` under `tls`: the
// sub-section is created from defaults and then only that member is set.
ServerTlsConfig EnabledTls() {
  ServerTlsConfig tls;
  tls.is_enabled = true;
  return tls;
}

// One case that must load: a name for failure output, the input, and a lambda that sets what the
// input should change.
struct LoadCase {
  std::string name;
  std::string yaml;
  std::function<void(Config&)> want;  // applied to a zero record
};

// Every case starts from a default Config, so each `want` lambda sets only the members the input
// changes. Comparing the Dump of both records means an unexpected change to any other member also
// fails the case.
void ExpectLoads(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    Config got;
    const absl::Status status = UnmarshalConfig(c.yaml, got);
    // ASSERT returns from this helper on the first case that does not load, so later cases in the
    // same list are skipped rather than compared against a record that was never decoded.
    ASSERT_TRUE(status.ok()) << c.name << ": " << status;
    Config want;
    c.want(want);
    EXPECT_EQ(Dump(got), Dump(want)) << c.name;
  }
}

// One case that must fail: the input and the complete message, compared in full so that order and
// wording both count.
struct FailCase {
  std::string name;
  std::string yaml;
  std::string want;  // the whole error text
};

// `organization` is set to a non-empty value first. UnmarshalConfig decodes into a copy and
// assigns it back only on success, so this value must still be there after any failure.
void ExpectFails(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    Config got;
    got.organization = "untouched";
    const absl::Status status = UnmarshalConfig(c.yaml, got);
    ASSERT_FALSE(status.ok()) << c.name;
    // Every failure listed in these cases is expected to carry InvalidArgument, whether it is a
    // syntax error, a bad merge value, type mismatches or excessive aliasing.
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(std::string(status.message()), c.want) << c.name;
    // A failed read leaves the record as it was.
    EXPECT_EQ(got.organization, "untouched") << c.name;
  }
}

// An empty stream has no root, so UnmarshalConfig returns before decoding. An explicit null root
// (~, null, NULL) makes DecodeConfig return OK before its first step. Either way the default
// record is left as it was.
TEST(UnmarshalConfigTest, EmptyAndNullDocumentsChangeNothing) {
  ExpectLoads({
      {"empty", "", [](Config&) {}},
      {"comments and blank lines", "# nothing here\n\n   \n# still nothing\n", [](Config&) {}},
      {"tilde", "~\n", [](Config&) {}},
      {"null word", "null\n", [](Config&) {}},
      {"capitalised null", "NULL\n", [](Config&) {}},
      {"separator alone", "---\n", [](Config&) {}},
      {"separator and end marker", "---\n...\n", [](Config&) {}},
  });
}

// Sets every key the schema knows once, at its nesting, and expects each member it names to take
// the written value.
TEST(UnmarshalConfigTest, ReadsEveryKey) {
  const std::string yaml = R"(serviceVersion: 1.2.3
organization: acme
recordsMasterKeySecret: s3cret
recordsPepper: Pepper0123456789abcd
http:
  host: 127.0.0.1
  port: 8080
  tls:
    isEnabled: false
    caFile: /h/ca.pem
    certFile: /h/cert.pem
    keyFile: /h/key.pem
grpc:
  host: "[::1]"
  port: 9090
  tls:
    isEnabled: true
    caFile: /g/ca.pem
    certFile: /g/cert.pem
    keyFile: /g/key.pem
log:
  level: -1
  writeToFile: true
  filePath: /var/log/kms.log
consul:
  enabled: true
  agentHTTPAddr: 127.0.0.1:8500
  token: t0ken
  serviceGroup: kms
  serviceIface: eth0
  serviceCheckProtocol: http
  serviceCheckEndpoint: /ping
  reRegisterTime: 1m30s
)";
  ExpectLoads(
      {{"all keys", yaml, [](Config& c) {
          // `1.2.3` is not a number form, so the text field takes it exactly as written.
          c.service_version = "1.2.3";
          c.organization = "acme";
          c.records_master_key_secret = "s3cret";
          c.records_pepper = "Pepper0123456789abcd";
          // ServerConfig is built positionally here: host, port, then the TLS sub-section.
          c.http = {"127.0.0.1", 8080,
                    ServerTlsConfig{false, "/h/ca.pem", "/h/cert.pem", "/h/key.pem"}};
          // The file quotes `[::1]`, because an unquoted `[` would open a flow sequence. The field
          // receives the unquoted text.
          c.grpc = {"[::1]", 9090, ServerTlsConfig{true, "/g/ca.pem", "/g/cert.pem", "/g/key.pem"}};
          c.log = {-1, true, "/var/log/kms.log"};
          // The four trailing members are never written in the file. Because a section given in
          // the file is reset to its default before its keys are read, these must equal the
          // defaults of the section's type for the records to match.
          c.consul = {true,
                      "127.0.0.1:8500",
                      "t0ken",
                      "kms",
                      "eth0",
                      "http",
                      "/ping",
                      std::chrono::seconds(90),
                      std::chrono::seconds(5),
                      std::chrono::seconds(1),
                      std::chrono::minutes(1),
                      ""};
        }}});
}

// Keys compare byte for byte against the schema: case, spelling and quoting all matter only as the
// written text. Unknown keys match no row, so their values are never decoded. Only the first
// document is read.
TEST(UnmarshalConfigTest, KeysAndDocuments) {
  ExpectLoads({
      {"unknown keys at every level are ignored",
       "extra: 1\nhttp: {port: 1, extra: [a]}\ngrpc: {tls: {isEnabled: yes, extra: {}}}\n",
       [](Config& c) {
         // `extra: [a]` inside http is skipped, and port still loads; the flow collection never
         // reaches the decoder.
         c.http.port = 1;
         // The tls mapping is present, so the optional sub-section is created from defaults, and
         // only isEnabled is set. Its unknown `extra` key is ignored.
         c.grpc.tls = EnabledTls();
       }},
      {"keys match letter case exactly", "ServiceVersion: x\nHTTP: {port: 1}\nhttp: {Port: 2}\n",
       [](Config&) {}},
      {"misspelt key is ignored", "recordMasterKeySecret: abc\n", [](Config&) {}},
      {"quoted keys match", "\"organization\": a\n'http': {'port': 3}\n",
       [](Config& c) {
         c.organization = "a";
         c.http.port = 3;
       }},
      {"later duplicate wins", "organization: a\norganization: b\n",
       [](Config& c) { c.organization = "b"; }},
      {"later duplicate section replaces the whole section",
       "http: {host: a, port: 1}\nhttp: {host: b}\n", [](Config& c) { c.http.host = "b"; }},
      {"only the first document counts", "organization: a\n---\norganization: b\n",
       [](Config& c) { c.organization = "a"; }},
      {"a broken second document is not read", "organization: a\n---\nhttp: [\n",
       [](Config& c) { c.organization = "a"; }},
      {"garbage after the end marker is not read", "organization: a\n...\n]]] {{ :\n",
       [](Config& c) { c.organization = "a"; }},
      {"JSON-style file", R"({"organization": "a", "http": {"port": 1, "tls": null}})",
       [](Config& c) {
         c.organization = "a";
         c.http.port = 1;
       }},
  });
}

// A null value resets its target: text is cleared, numbers and booleans become zero or false, a
// section returns to its default, and an optional TLS sub-section is removed.
TEST(UnmarshalConfigTest, NullsZeroTheirField) {
  ExpectLoads({
      {"key without value", "organization:\n", [](Config&) {}},
      {"null words", "organization: a\norganization: ~\nhttp: {port: 5, port: null}\n",
       [](Config&) {}},
      {"null section", "http: {host: a, port: 1}\nhttp: Null\n", [](Config&) {}},
      {"empty section", "log:\nconsul:\n", [](Config&) {}},
      {"tls without value means no tls", "grpc:\n  port: 1\n  tls:\n",
       [](Config& c) { c.grpc.port = 1; }},
      {"tls null after tls", "grpc: {tls: {isEnabled: true}, tls: NULL}\n", [](Config&) {}},
      {"empty tls mapping is a tls section", "grpc: {tls: {}}\n",
       [](Config& c) { c.grpc.tls = ServerTlsConfig{}; }},
      {"explicit null tag", "organization: !!null x\nlog: {level: !!null 7}\n", [](Config&) {}},
      {"quoted null words are text", "organization: \"~\"\ntoken: 'null'\n",
       [](Config& c) { c.organization = "~"; }},
  });
}

// Text fields assign the scalar's unquoted, folded value whatever type it resolves to, so digits,
// truth words, dates and hex keep their exact spelling.
TEST(UnmarshalConfigTest, TextKeepsScalarsAsWritten) {
  ExpectLoads({
      {"leading zero", "organization: 007\n", [](Config& c) { c.organization = "007"; }},
      {"float look-alike keeps its digits", "serviceVersion: 1.10\n",
       [](Config& c) { c.service_version = "1.10"; }},
      {"truth word", "http: {host: yes}\n", [](Config& c) { c.http.host = "yes"; }},
      {"hex look-alike", "organization: 0x1F\n", [](Config& c) { c.organization = "0x1F"; }},
      {"date look-alike", "serviceVersion: 2001-12-14\n",
       [](Config& c) { c.service_version = "2001-12-14"; }},
      {"exponent look-alike", "recordsMasterKeySecret: 1e3\n",
       [](Config& c) { c.records_master_key_secret = "1e3"; }},
      {"double quotes are unquoted with escapes", "organization: \"a\\tb\\u00e9\"\n",
       [](Config& c) { c.organization = "a\tb\xC3\xA9"; }},
      {"single quotes are unquoted", "organization: 'it''s'\n",
       [](Config& c) { c.organization = "it's"; }},
      {"blanks inside quotes stay", "recordsMasterKeySecret: '  '\n",
       [](Config& c) { c.records_master_key_secret = "  "; }},
      {"literal block", "organization: |\n  a\n  b\n",
       [](Config& c) { c.organization = "a\nb\n"; }},
      {"folded plain scalar", "organization: a\n  b\n", [](Config& c) { c.organization = "a b"; }},
      {"str tag", "organization: !!str 12\n", [](Config& c) { c.organization = "12"; }},
      {"custom tag", "organization: !thing x\n", [](Config& c) { c.organization = "x"; }},
  });
}

// Both lists hold the YAML 1.1 truth words in three letter cases. The truth words are written into
// all three boolean fields at once.
TEST(UnmarshalConfigTest, TruthWords) {
  // Each spelling here must resolve as a boolean and be accepted by TruthWord as true.
  const char* truths[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  // Each spelling here must be accepted as false.
  const char* lies[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  std::vector<LoadCase> cases;
  // One case per true word; the expectation sets all three boolean fields, proving each field
  // reads the word.
  for (const char* w : truths) {
    cases.push_back({std::string("true word ") + w,
                     std::string("consul: {enabled: ") + w + "}\nlog: {writeToFile: " + w +
                         "}\nmetrics: {enabled: " + w + "}\n",
                     [](Config& c) {
                       c.consul.enabled = true;
                       c.log.write_to_file = true;
                       c.metrics.enabled = true;
                     }});
  }
  // Each false word follows an earlier `true` for the same key. The expected record is the
  // default, with enabled false, so a word that was skipped instead of read would leave `true`
  // behind and fail the comparison.
  for (const char* w : lies) {
    cases.push_back({std::string("false word ") + w,
                     std::string("consul: {enabled: true, enabled: ") + w + "}\n", [](Config&) {}});
  }
  // An explicit !!bool tag over a truth word still resolves as a boolean.
  cases.push_back(
      {"bool tag", "consul: {enabled: !!bool yes}\n", [](Config& c) { c.consul.enabled = true; }});
  ExpectLoads(cases);
}

// Integer fields take any YAML 1.1 integer notation that fits the field's range. Floats are
// truncated toward zero, with no rounding.
TEST(UnmarshalConfigTest, Integers) {
  ExpectLoads({
      {"decimal", "http: {port: 8080}\n", [](Config& c) { c.http.port = 8080; }},
      {"signed", "http: {port: +5}\ngrpc: {port: -1}\n",
       [](Config& c) {
         c.http.port = 5;
         c.grpc.port = -1;
       }},
      {"hex", "http: {port: 0x1F90}\n", [](Config& c) { c.http.port = 8080; }},
      {"octal with leading zero", "http: {port: 017}\n", [](Config& c) { c.http.port = 15; }},
      {"octal with 0o", "http: {port: 0o17}\n", [](Config& c) { c.http.port = 15; }},
      {"binary", "http: {port: 0b101}\n", [](Config& c) { c.http.port = 5; }},
      {"underscores", "http: {port: 1_000}\n", [](Config& c) { c.http.port = 1000; }},
      {"int64 limits", "http: {port: 9223372036854775807}\ngrpc: {port: -9223372036854775808}\n",
       [](Config& c) {
         // ParseInt returns a 128-bit value, so both int64 extremes, including the negative one,
         // parse and pass the range check.
         c.http.port = INT64_MAX;
         c.grpc.port = INT64_MIN;
       }},
      {"float cut toward zero", "http: {port: 8080.9}\ngrpc: {port: -1.9}\n",
       [](Config& c) {
         // std::trunc cuts toward zero, so 8080.9 gives 8080 and -1.9 gives -1, not -2.
         c.http.port = 8080;
         c.grpc.port = -1;
       }},
      {"float with exponent", "http: {port: 1e3}\ngrpc: {port: 6.5E+1}\n",
       [](Config& c) {
         c.http.port = 1000;
         c.grpc.port = 65;
       }},
      {"float forms", "http: {port: .5}\ngrpc: {port: 2.}\n", [](Config& c) { c.grpc.port = 2; }},
      {"float too small for a double is zero",
       "http: {port: 0." + Repeat("0", 400) + "1}\ngrpc: {port: -1e-400}\n", [](Config&) {}},
      {"int tag on quoted digits", "http: {port: !!int \"12\"}\n",
       [](Config& c) { c.http.port = 12; }},
      {"level limits", "log: {level: -128}\n", [](Config& c) { c.log.level = -128; }},
      {"level upper limit", "log: {level: 127}\n", [](Config& c) { c.log.level = 127; }},
      {"level minus one", "log: {level: -1}\n", [](Config& c) { c.log.level = -1; }},
      {"level float cut inside range", "log: {level: 127.9}\n",
       [](Config& c) { c.log.level = 127; }},
      {"level negative float cut inside range", "log: {level: -128.9}\n",
       [](Config& c) { c.log.level = -128; }},
  });
}

// A string-typed scalar (quoted, or plain but not a number) goes to ParseDuration. A plain number
// goes through Integer and counts nanoseconds.
TEST(UnmarshalConfigTest, Durations) {
  ExpectLoads({
      {"seconds", "consul: {reRegisterTime: 30s}\n",
       [](Config& c) { c.consul.re_register_time = std::chrono::seconds(30); }},
      {"bare integer is nanoseconds", "consul: {reRegisterTime: 30}\n",
       [](Config& c) { c.consul.re_register_time = nanoseconds(30); }},
      {"quoted notation", "consul: {reRegisterTime: \"1.5h\"}\n",
       [](Config& c) { c.consul.re_register_time = std::chrono::minutes(90); }},
      {"negative", "consul: {reRegisterTime: -1m}\n",
       [](Config& c) { c.consul.re_register_time = std::chrono::minutes(-1); }},
      {"float cut to nanoseconds", "consul: {reRegisterTime: 1.9}\n",
       [](Config& c) { c.consul.re_register_time = nanoseconds(1); }},
      {"hex integer", "consul: {reRegisterTime: 0x10}\n",
       [](Config& c) { c.consul.re_register_time = nanoseconds(16); }},
  });
}

// Aliases point at an anchored node and are decoded in place. A merge key's mappings are consulted
// only for rows that no explicit key of the mapping gave.
TEST(UnmarshalConfigTest, AnchorsAliasesAndMerges) {
  ExpectLoads({
      {"alias repeats a section", "http: &ep {host: a, port: 1, tls: {isEnabled: on}}\ngrpc: *ep\n",
       [](Config& c) {
         c.http = {"a", 1, EnabledTls()};
         // The assignment goes through grpc's ServerConfig part, so grpc expects the same host,
         // port and TLS values as http.
         static_cast<ServerConfig&>(c.grpc) = c.http;
       }},
      {"alias repeats a scalar", "organization: &o acme\nserviceVersion: *o\n",
       [](Config& c) { c.organization = c.service_version = "acme"; }},
      {"a redefined anchor names its latest node", "a: &x one\nb: &x two\norganization: *x\n",
       [](Config& c) { c.organization = "two"; }},
      {"anchor on a null", "organization: &o\nhttp: {host: *o}\n", [](Config&) {}},
      {"merge fills missing keys", "x: &base {host: h, port: 7}\nhttp: {<<: *base, port: 1}\n",
       [](Config& c) {
         // port is explicit and wins; host is missing, so it comes from the merged base. TLS stays
         // absent because base has no tls.
         c.http = {"h", 1, std::nullopt};
       }},
      {"explicit key wins even before the merge key",
       "x: &base {host: h, port: 7}\nhttp: {port: 1, <<: *base}\n",
       [](Config& c) {
         // Explicit keys are all applied first, and the merged lookup runs only for rows never
         // seen, so the position of the merge key in the mapping does not matter.
         c.http = {"h", 1, std::nullopt};
       }},
      {"earlier mapping of a merge list wins", "grpc:\n  <<: [{host: a}, {host: b, port: 3}]\n",
       [](Config& c) {
         // LookupMerged takes a key from the first source that holds it: host `a` comes from the
         // first mapping, and port 3 comes from the second, because the first lacks port.
         c.grpc = {"a", 3, std::nullopt};
       }},
      {"merge of merges", "a: &a {host: a, port: 1}\nb: &b {<<: *a, port: 2}\nhttp: {<<: *b}\n",
       [](Config& c) {
         // b's own port 2 wins over a's port 1, and host is found by following b's merge key on to
         // a.
         c.http = {"a", 2, std::nullopt};
       }},
      {"merge at the top level",
       "defaults: &d {organization: acme, log: {level: 2}}\n<<: *d\nlog: {writeToFile: yes}\n",
       [](Config& c) {
         // `log` is given explicitly, so the log mapping from `d` is never looked at, and level
         // stays zero. organization is not given, so it comes from `d`.
         c.organization = "acme";
         c.log.write_to_file = true;
       }},
      {"merged section is taken whole, not deep-merged",
       "d: &d {http: {host: a, port: 1}}\n<<: *d\n",
       [](Config& c) {
         // The merged `http` value replaces the section whole through Section, just as an explicit
         // key would.
         c.http = {"a", 1, std::nullopt};
       }},
      {"a mapping merging itself", "http: &h {<<: *h, port: 4}\n",
       [](Config& c) { c.http.port = 4; }},
      {"merge tag", "x: &b {port: 9}\nhttp: {!!merge m: *b}\n", [](Config& c) { c.http.port = 9; }},
      {"quoted merge key is an ordinary key", "x: &b {port: 9}\nhttp: {\"<<\": *b}\n",
       [](Config&) {}},
      {"later merge key wins", "a: &a {port: 1}\nb: &b {port: 2}\nhttp: {<<: *a, <<: *b}\n",
       [](Config& c) { c.http.port = 2; }},
  });
}

// Each case holds a value its field cannot take. Mismatches are collected and decoding goes on. A
// scalar is shown after its resolved tag, escaped and cut when it is longer than ten characters.
TEST(UnmarshalConfigTest, TypeMismatchesAreCollected) {
  ExpectFails({
      {"text where an integer belongs", "http:\n  port: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"level out of the 8-bit range", "log: {level: 200}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `200` into int8"},
      {"level below the 8-bit range", "log: {level: -129}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `-129` into int8"},
      {"float beyond the 8-bit range", "log: {level: 128.0}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `128.0` into int8"},
      {"integer beyond 64 bits", "http: {port: 9223372036854775808}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"float too large for a double", "http: {port: 1e400}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e400` into int64"},
      {"infinity", "http: {port: .inf}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.inf` into int64"},
      {"not a number", "http: {port: .NaN}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.NaN` into int64"},
      {"truth word into an integer", "http: {port: on}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `on` into int64"},
      {"quoted digits into an integer", "http: {port: \"8080\"}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `8080` into int64"},
      {"leading zero that is no octal", "http: {port: 08080}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `08080` into int64"},
      {"timestamp into an integer", "http: {port: 2001-12-14}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"int tag on letters", "http: {port: !!int abc}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `abc` into int64"},
      {"custom tag into an integer", "http: {port: !thing 12}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !thing `12` into int64"},
      {"1 is no truth word", "consul:\n  enabled: 1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool"},
      {"1 is no truth word for metrics", "metrics: {enabled: 1}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"metrics value where a section is expected", "metrics: yes\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into "
       "configs.MetricsConfig"},
      {"0 is no truth word", "log: {writeToFile: 0}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `0` into bool"},
      {"quoted truth word", "consul: {enabled: \"yes\"}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes` into bool"},
      {"float into a truth field", "consul: {enabled: 1.5}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into bool"},
      {"word into a duration", "consul: {reRegisterTime: soon}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `soon` into time.Duration"},
      {"quoted bare number into a duration", "consul: {reRegisterTime: \"30\"}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `30` into time.Duration"},
      {"truth word into a duration", "consul: {reRegisterTime: yes}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into time.Duration"},
      {"list where text belongs", "organization: [a]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"mapping where the secret belongs", "recordsMasterKeySecret: {s3cret: x}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"list where an integer belongs", "http: {port: [1]}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into int64"},
      {"scalar where a section belongs", "http: 5\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into configs.ServerConfig"},
      {"list where tls belongs", "grpc: {tls: [a]}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configs.ServerTLSConfig"},
      {"scalar where tls belongs", "http: {tls: yes}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into "
       "configs.ServerTLSConfig"},
      {"list where the log section belongs", "log: []\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configs.LogConfig"},
      {"text where the consul section belongs", "consul: off-ish\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `off-ish` into "
       "configs.ConsulConfig"},
      {"top level list", "- a\n- b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configs.Config"},
      {"top level text", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into configs.Config"},
      {"value of exactly 10 characters is shown whole", "http: {port: abcdefghij}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into int64"},
      {"value of 11 characters is cut to 7 and dots", "http: {port: abcdefghijk}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefg...` into int64"},
      {"cut counts characters, not bytes", "http: {port: " + Repeat("\xC3\xA9", 11) + "}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `" + Repeat("\xC3\xA9", 7) +
           "...` into int64"},
      {"control characters are escaped", "http: {port: \"a\\e[2Jb\"}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a\\x1b[2Jb` into int64"},
      {"two mismatches on lines 3 and 7 are both reported",
       "serviceVersion: v\nhttp:\n  port: abc\ngrpc:\n  port: 1\nconsul:\n  enabled: 2\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into int64\n  line 7: "
       "cannot unmarshal !!int `2` into bool"},
      {"reading goes on past mismatches in every section",
       "log: {level: 200, writeToFile: x}\nconsul: {enabled: 1, reRegisterTime: soon}\nhttp: 1\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `200` into int8\n"
       "  line 1: cannot unmarshal !!str `x` into bool\n"
       "  line 2: cannot unmarshal !!int `1` into bool\n"
       "  line 2: cannot unmarshal !!str `soon` into time.Duration\n"
       "  line 3: cannot unmarshal !!int `1` into configs.ServerConfig"},
      {"an overridden duplicate is still checked", "http: {port: x}\nhttp: {port: 1}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into int64"},
      {"mismatch through an alias names the anchored line", "x: &p abc\n\nhttp: {port: *p}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"mismatch inside a merged mapping", "x: &b\n  port: nope\nhttp:\n  <<: *b\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `nope` into int64"},
      {"overridden merged values are not checked",
       "x: &b {port: nope}\nhttp: {<<: *b, port: 1, tls: [x]}\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into configs.ServerTLSConfig"},
  });
}

// Values under unknown keys are never decoded, so their wrong types are never reported.
TEST(UnmarshalConfigTest, MismatchesIgnoreUnknownKeys) {
  ExpectLoads({{"wrong types under unknown keys", "extra: {port: abc}\nhttp: {extra: [1]}\n",
                [](Config&) {}}});
}

// A sequence or a mapping as a key names no setting: it is read as text, which it cannot be, so
// it is a mismatch at its own line (an alias's anchored node), and its value is not read.
TEST(UnmarshalConfigTest, CollectionKeysAreRefused) {
  // Expected text for cases whose refused sequence key sits on the first line.
  const std::string seq = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string";
  const std::string map = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string";
  // A collection key fails as text into a string row. Each refused key is one mismatch at its
  // node's own line, and its value is skipped.
  ExpectFails({
      {"non-scalar keys are refused", "? [organization]\n: a\n? {x: 1}\n: b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string"},
      {"flow sequence", "[organization]: block\n", seq},
      {"empty flow sequence", "[]: a\n", seq},
      {"block sequence", "? - organization\n  - http\n: a\n", seq},
      {"block sequence starting on the next line", "organization: a\n?\n  - b\n: c\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"flow mapping", "{a: b}: c\n", map},
      {"empty flow mapping", "{}: c\n", map},
      {"block mapping", "? a: b\n  c: d\n: e\n", map},
      {"a tag on a collection changes nothing", "!!str [a]: b\n", seq},
      {"anchored", "organization: a\n? &k [x]\n: b\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"anchored on the line before its entries", "? &k\n  - x\n: b\n", seq},
      {"aliased mapping names the anchored line", "x: &k {a: b}\n\n? *k\n: c\n", map},
      {"aliased sequence", "x: &k [a]\n*k : c\n", seq},
      // Like any faulty node, one that several aliases lead to is reported once.
      {"anchored and aliased key is reported once", "? &k [a]\n: 1\n? *k\n: 2\n", seq},
      {"several, in file order", "[a]: 1\norganization: x\n{b: c}: 2\n? - d\n: 3\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string\n"
       "  line 4: cannot unmarshal !!seq into string"},
      {"inside a section", "http:\n  port: 1\n  [tls]: x\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"inside tls", "grpc:\n  tls:\n    {isEnabled: true}: 1\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string"},
      {"inside a flow section", "consul: {enabled: true, [token]: t}\n", seq},
      {"the value of a refused key is not read", "[http]: {port: abc}\n? {a: 1}\n: [x]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!map into string"},
      {"in reading order among other mismatches",
       "http:\n  port: abc\n  [host]: h\nlog: {level: 200}\n? [x]\n: y\norganization: [z]\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `abc` into int64\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!int `200` into int8\n"
       "  line 5: cannot unmarshal !!seq into string\n"
       "  line 7: cannot unmarshal !!seq into string"},
      {"in a merged mapping", "base: &b\n  [port]: 1\n  host: h\nhttp:\n  <<: *b\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      // A merge reads its mappings last to first, where the merge key is written.
      {"merged mappings at the merge key's place",
       "a: &a {[x]: 1}\nb: &b {{y: 2}: 1}\nhttp:\n  port: abc\n  <<: [*a, *b]\n  host: [h]\n",
       "yaml: unmarshal errors:\n"
       "  line 4: cannot unmarshal !!str `abc` into int64\n"
       "  line 2: cannot unmarshal !!map into string\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 6: cannot unmarshal !!seq into string"},
      {"a merge inside a merged mapping is read at its place",
       "a: &a {[x]: 1}\nb: &b\n  [y]: 1\n  <<: *a\n  [z]: 1\nhttp: {<<: *b}\n",
       "yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 5: cannot unmarshal !!seq into string"},
      {"a mapping merged into two sections is reported once",
       "b: &b {[x]: 1}\nhttp: {<<: *b}\ngrpc: {<<: [*b, *b]}\n", seq},
  });
  // Collection keys are refused only where decoding reaches them: in the record and its sections,
  // or in the mappings of an applied merge.
  ExpectLoads({
      {"not read under unknown keys", "x: {[a]: b}\nbase: &b {[c]: d}\nhttp: {x: {{e: f}: g}}\n",
       [](Config&) {}},
      {"not read in a merge that does not apply",
       "a: &a {[x]: 1}\nb: &b {port: 2}\nhttp: {<<: *a, <<: *b}\n",
       [](Config& c) { c.http.port = 2; }},
      {"scalar keys beside them load as before", "x: {[a]: b}\norganization: a\n",
       [](Config& c) { c.organization = "a"; }},
  });
}

// The non-specific tag ! makes a scalar a value of no known type, as a local tag does: text
// fields and durations take it as written; nothing else does, not even a null word.
TEST(UnmarshalConfigTest, NonSpecificTag) {
  // The non-specific tag `!` makes even an empty scalar or a null word resolve to a non-null type.
  // Such a value is a mismatch for the record, sections, integers and booleans, shown with its `!`
  // tag.
  ExpectFails({
      {"an empty document under it", "!\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `` into configs.Config"},
      {"after a document start", "--- !\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `` into configs.Config"},
      {"a text document", "! a\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `a` into configs.Config"},
      {"a null word", "! ~\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `~` into configs.Config"},
      {"an integer", "http: {port: ! 12}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `12` into int64"},
      {"the verbatim form", "http: {port: !<!> 12}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `12` into int64"},
      {"a truth word", "consul:\n  enabled: ! true\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal ! `true` into bool"},
      {"an empty section", "log: !\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `` into configs.LogConfig"},
      {"an empty tls section", "grpc:\n  tls: !\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal ! `` into configs.ServerTLSConfig"},
      {"in reading order among other mismatches",
       "http: {port: x}\nlog:\n  level: !\nconsul: {enabled: [y]}\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `x` into int64\n"
       "  line 3: cannot unmarshal ! `` into int8\n"
       "  line 4: cannot unmarshal !!seq into bool"},
  });
  // Text fields take `!` scalars as written, and durations accept any tag not starting "!!". A `!`
  // on a key or a collection leaves what it matches unchanged.
  ExpectLoads({
      {"text as written", "organization: ! 012\nserviceVersion: ! ~\ntoken: !\n",
       [](Config& c) {
         // `! 012` keeps its leading zero as text.
         c.organization = "012";
         // `! ~` is not a null here, so the text is the tilde itself. The top-level `token` key is
         // unknown and is ignored.
         c.service_version = "~";
       }},
      {"a duration", "consul: {reRegisterTime: ! 30s}\n",
       [](Config& c) { c.consul.re_register_time = std::chrono::seconds(30); }},
      {"on a key", "! organization: a\n", [](Config& c) { c.organization = "a"; }},
      {"on a merge key, plain or quoted", "b: &b {port: 1}\nhttp: {! <<: *b}\ngrpc: {! '<<': *b}\n",
       [](Config& c) { c.http.port = c.grpc.port = 1; }},
      {"on a collection", "http: ! {port: 1}\n", [](Config& c) { c.http.port = 1; }},
  });
}

// The whole document is parsed before any field is decoded, so a parse error replaces mismatches
// found earlier in the file. A bad merge value stops decoding at once with the same "yaml: line
// N:" form.
TEST(UnmarshalConfigTest, SyntaxErrorsStopAtOnce) {
  ExpectFails({
      {"unclosed flow sequence", "organization: a\nhttp: [1, 2\ngrpc: 3\n",
       "yaml: line 3: did not find expected ',' or ']'"},
      {"tab indentation", "http:\n  port: 1\n\thost: a\n",
       "yaml: line 3: found a tab character that violates indentation"},
      {"undefined alias", "http: *nowhere\n", "yaml: line 1: found undefined alias"},
      {"mismatches before a syntax error are not reported", "http: {port: abc}\nlog: [\n",
       "yaml: line 3: did not find expected node content"},
      {"merge of a scalar", "http: {<<: 5}\n",
       "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"merge of a list holding a scalar", "x: &a {port: 1}\nhttp:\n  <<: [*a, 5]\n",
       "yaml: line 3: map merge requires map or sequence of maps as the value"},
      {"merge of null", "http: {<<: ~}\n",
       "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"bad byte inside an escape", "organization: \"\\\xFF\"\n",
       "yaml: line 1: invalid leading UTF-8 octet"},
      {"unknown escape", "organization: \"\\q\"\n", "yaml: line 1: found unknown escape character"},
  });
}

// Documents that are not YAML: each is refused as a syntax error at the line of its problem,
// in the parser's own words, never read with settings nobody wrote.
TEST(UnmarshalConfigTest, InvalidDocuments) {
  // A UTF-16 little-endian stream: byte order mark, then two lines whose second value is a BEL.
  // The error must still count lines in characters, not bytes.
  const std::string utf16le_bel = Bytes(
      "\xFF\xFE"
      "a\0:\0 \0b\0\n\0c\0:\0 \0\x07\0\n\0");
  // Each input is refused at the event or character that breaks the rules, with the parser's own
  // problem text and the line where it found the problem.
  ExpectFails({
      {"unterminated double quote before a final newline",
       "recordsMasterKeySecret: \"topsecret\nhttp:\n  port: 8080\n",
       "yaml: line 4: found unexpected end of stream"},
      {"unterminated single quote before a final newline", "organization: 'acme\n",
       "yaml: line 2: found unexpected end of stream"},
      {"NUL in a scalar", Bytes("organization: a\0b\n"),
       "yaml: line 1: control characters are not allowed"},
      {"BEL in a scalar",
       "http:\n  host: a\x07"
       "b\n",
       "yaml: line 2: control characters are not allowed"},
      {"ESC in a comment", "# \x1b[2J\norganization: a\n",
       "yaml: line 1: control characters are not allowed"},
      {"DEL in a quoted scalar", "organization: a\n\ntoken: \"x\x7f\"\n",
       "yaml: line 3: control characters are not allowed"},
      {"control character after CR line ends", "organization: a\rtoken: \x07\r",
       "yaml: line 2: control characters are not allowed"},
      {"control character in UTF-16", utf16le_bel,
       "yaml: line 2: control characters are not allowed"},
      {"byte that starts no UTF-8 character", "organization: \xff\n",
       "yaml: line 1: invalid leading UTF-8 octet"},
      {"truncated UTF-8 character", "organization: a\nhttp: \xc3(\n",
       "yaml: line 2: invalid trailing UTF-8 octet"},
      {"tab where indentation is expected", "foo:\n \tbar\n",
       "yaml: line 2: found character that cannot start any token"},
      {"tab inside a block scalar's indentation", "organization: |\n  x\n \t y\n",
       "yaml: line 3: found a tab character where an indentation space is expected"},
      {"key without a colon", "foo:\n  bar\ninvalid\n",
       "yaml: line 4: could not find expected ':'"},
      {"empty key", ": x\n", "yaml: line 1: did not find expected key"},
      {"map value where none may be", "&a: key: &a value\n",
       "yaml: line 1: mapping values are not allowed in this context"},
      {"colon starting a flow value", "{x: :x}\n",
       "yaml: line 1: did not find expected node content"},
      {"unknown directive", "%YAM 1.1\n---\norganization: a\n",
       "yaml: line 1: found unknown directive name"},
      {"YAML directive of another major version", "%YAML 2.0\n---\norganization: a\n",
       "yaml: line 1: found incompatible YAML document"},
      {"syntax error inside a top-level list", "- a\n- [b\n",
       "yaml: line 3: did not find expected ',' or ']'"},
      {"syntax error inside a top-level flow mapping", "{organization: a,\n http: 1\n",
       "yaml: line 3: did not find expected ',' or '}'"},
      {"syntax error after a type mismatch", "http: {port: x}\norganization: \xff\n",
       "yaml: line 2: invalid leading UTF-8 octet"},
  });
}

// Valid YAML that is easy to get wrong: read like any other file.
TEST(UnmarshalConfigTest, UnusualValidDocuments) {
  // Shared expectation for the inputs that each spell `organization: a` and http port 1 in a
  // different way.
  auto org_and_port = [](Config& c) {
    c.organization = "a";
    c.http.port = 1;
  };
  // Line breaks of every kind YAML allows, flow layouts, directives and encodings must all load
  // like a plain LF file.
  ExpectLoads({
      {"CR-only line ends", "organization: a\rhttp:\r  port: 1\r", org_and_port},
      {"CRLF line ends", "organization: a\r\nhttp:\r\n  port: 1\r\n", org_and_port},
      {"NEL line ends", "organization: a\xc2\x85http:\xc2\x85  port: 1\xc2\x85", org_and_port},
      {"LS line ends", "organization: a\xe2\x80\xa8http:\xe2\x80\xa8  port: 1\n", org_and_port},
      {"multi-line flow mapping", "http: { host: h,\n  port: 1 }\norganization: a\n",
       [](Config& c) {
         c.organization = "a";
         c.http.host = "h";
         c.http.port = 1;
       }},
      {"multi-line flow mapping in a list", "x:\n- { multi\n  line, a: b}\norganization: a\n",
       [](Config& c) { c.organization = "a"; }},
      {"explicit keys in a flow mapping", "http: {? port : 1, ? host}\norganization: a\n",
       org_and_port},
      {"float tag on an integer", "http: {port: !!float 3}\n", [](Config& c) { c.http.port = 3; }},
      {"byte order mark", "\xef\xbb\xbforganization: a\nhttp: {port: 1}\n", org_and_port},
      {"UTF-16 with a byte order mark",
       Bytes("\xFF\xFEo\0r\0g\0a\0n\0i\0z\0a\0t\0i\0o\0n\0:\0 \0a\0\n\0"),
       [](Config& c) { c.organization = "a"; }},
      {"YAML 1.1 directive", "%YAML 1.1\n---\norganization: a\nhttp: {port: 1}\n", org_and_port},
      {"TAG directive", "%TAG !k! tag:kms,2024:\n---\norganization: !k!name a\nhttp: {port: 1}\n",
       org_and_port},
      {"bad bytes in a later document are not read",
       "organization: a\nhttp: {port: 1}\n---\n\x07\xff\n", org_and_port},
  });
}

// Hostile or broken input ends in a clear error or a load, never in a crash or a hang, and
// costs memory in proportion to its size.
TEST(UnmarshalConfigTest, Robustness) {
  // The expected texts are built from the limits themselves, so they follow any change to the
  // constants.
  const std::string deep_error = "exceeded max depth of " + std::to_string(kMaxYamlDepth);
  const std::string too_large =
      "flow collection too large (more than " + std::to_string(kMaxHeldTokens) + " tokens)";
  // Each hostile input must fail with a parse error at the event that crosses a limit, before more
  // memory is spent on it.
  ExpectFails({
      {"1e5 open brackets", Repeat("[", 100000), "yaml: line 1: " + deep_error},
      {"1e5 open braces with keys", Repeat("{a: ", 100000), "yaml: line 1: " + deep_error},
      {"1e5 nested block sequences on one line", Repeat("- ", 100000) + "x\n",
       "yaml: line 1: " + deep_error},
      {"brackets on separate lines", "x:\n" + Repeat("  [\n", 1000),
       "yaml: line 257: " + deep_error},
      {"several megabytes of brackets", Repeat("[", 5'000'000), "yaml: line 1: " + deep_error},
      {"block nesting beyond the limit", "x: " + Repeat("[", kMaxYamlDepth) + "\n",
       "yaml: line 1: " + deep_error},
      {"long flow list inside a flow list", "x: [[" + Repeat("a,", 100001) + "]]\n",
       "yaml: line 1: " + too_large},
      {"long JSON-style document", "{\"a\": [" + Repeat("1, ", 100000) + "]}\n",
       "yaml: line 1: " + too_large},
      {"long flow list opening a line", "x:\n  [" + Repeat("a,", 100000) + "]\n",
       "yaml: line 2: " + too_large},
      {"long anchored flow list opening a line", "&a [" + Repeat("a,", 100000) + "]\n",
       "yaml: line 1: " + too_large},
      {"long flow list after a sequence indicator", "- [\n" + Repeat("a,\n", 100000) + "]\n",
       "yaml: line 100001: " + too_large},
      // Read in full, then refused for its type rather than its depth.
      {"flow nesting at the limit", Repeat("[", kMaxYamlDepth) + Repeat("]", kMaxYamlDepth),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into configs.Config"},
  });
  // Inputs just inside each limit must load, and the settings written beside them must still be
  // read.
  ExpectLoads({
      {"nesting at the limit under a key",
       "x: " + Repeat("[", kMaxYamlDepth - 1) + Repeat("]", kMaxYamlDepth - 1) +
           "\norganization: a\n",
       [](Config& c) { c.organization = "a"; }},
      {"brackets inside quotes and comments do not count",
       "organization: \"" + Repeat("[", 1000) + "\"\n# " + Repeat("{", 1000) + "\ntoken: '" +
           Repeat("[", 1000) + "'\n",
       [](Config& c) { c.organization = Repeat("[", 1000); }},
      {"flow list inside a flow list up to the limit",
       "x: [[" + Repeat("a,", 49000) + "]]\norganization: a\n",
       [](Config& c) { c.organization = "a"; }},
      {"a deep later document is not read", "organization: a\n---\n" + Repeat("[", 100000),
       [](Config& c) { c.organization = "a"; }},
  });
}

// Large but well-formed files must load in full, with the setting written last still read.
TEST(UnmarshalConfigTest, LargeFilesLoad) {
  std::string many_keys = "http: {port: 1}\n";
  // A hundred thousand unknown keys, each with nested collections that are parsed but never
  // decoded.
  for (int i = 0; i < 100000; ++i) many_keys += "key" + std::to_string(i) + ": [1, {a: b}]\n";
  many_keys += "organization: last\n";
  // A million-entry list opens with a value, not at a line start, so the held limit does not apply
  // to it.
  const std::string long_list = "x: [" + Repeat("1,", 1'000'000) + "1]\norganization: last\n";
  const std::string long_text = "organization: " + Repeat("a", 4'000'000) + "\n";
  std::string many_tags = "x:\n";
  // Every entry has its own local tag, so the tag table grows to a hundred thousand entries.
  for (int i = 0; i < 100000; ++i) many_tags += "- !t" + std::to_string(i) + " v\n";
  // A local tag on a text field is accepted, and the value is taken as written.
  many_tags += "organization: !t7 last\n";
  ExpectLoads({
      {"many unknown keys", many_keys,
       [](Config& c) {
         c.http.port = 1;
         c.organization = "last";
       }},
      {"a long flow list", long_list, [](Config& c) { c.organization = "last"; }},
      {"many distinct tags", many_tags, [](Config& c) { c.organization = "last"; }},
      {"a long scalar", long_text, [](Config& c) { c.organization = Repeat("a", 4'000'000); }},
  });
}

// Aliases share their anchored node, so a document that would expand enormously stays as small as
// it is written. Merge lookups visit each mapping once.
TEST(UnmarshalConfigTest, AliasesAreNeverExpanded) {
  // Ten levels of ten references: expanding them would mean 10^10 nodes.
  std::string laughs = "l0: &l0 [lol]\n";
  // The merge counterpart: each level merges a list of ten aliases of the previous mapping, so the
  // graph grows exponentially while each mapping is visited once per lookup.
  std::string merges = "m0: &m0 {z: 1}\n";
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    const std::string prevm = "*m" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" + prevm;
    for (int k = 1; k < 10; ++k) {
      laughs += ", " + prev;
      merges += ", " + prevm;
    }
    laughs += "]\n";
    merges += "]}\n";
  }
  // A merge chain as long as the file must not recurse once per link.
  std::string chain = "c0: &c0 {host: deep}\n";
  // A hundred thousand mappings, each merging only the one before it. The walks through it use an
  // explicit stack, so they do not recurse once per link.
  for (int i = 1; i <= 100000; ++i) {
    chain += fmt::format("c{0}: &c{0} {{<<: *c{1}}}\n", i, i - 1);
  }
  // The sequence behind `*l10` is refused by its kind alone, without decoding any of its members.
  ExpectFails(
      {{"billion laughs into a section", laughs + "http: *l10\n",
        "yaml: unmarshal errors:\n  line 11: cannot unmarshal !!seq into "
        "configs.ServerConfig"},
       {"long merge chain ending in a sequence key",
        "c0: &c0 {[k]: v}\n" + chain.substr(chain.find('\n') + 1) + "http: {<<: *c100000}\n",
        "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"}});
  // Under an unknown key the alias is never followed. The merge graph's key `z` matches no row.
  // The chain's host is found at the far end.
  ExpectLoads({
      {"billion laughs under an unknown key", laughs + "x: *l10\norganization: a\n",
       [](Config& c) { c.organization = "a"; }},
      {"exponential merge graph", merges + "http: {<<: *m10}\n", [](Config&) {}},
      {"long merge chain", chain + "http: {<<: *c100000}\n",
       [](Config& c) { c.http.host = "deep"; }},
  });
}

// n duplicate `http` keys aliasing one mapping of n duplicate `tls` keys aliasing one mapping
// of n duplicate `caFile` keys: a few bytes per key, n^3 decodes.
std::string CubicAliases(int n, std::string_view ca_value) {
  // `a` holds n duplicate caFile keys; `b` holds n duplicate tls keys, each an alias of `a`; n
  // top-level http keys alias `b`. Every duplicate is decoded, so there are n*n*n caFile decodes:
  // 216 for n of 6, 216000 for n of 60.
  std::string a = "a: &a {caFile: " + std::string(ca_value);
  std::string b = "b: &b {tls: *a";
  for (int i = 1; i < n; ++i) {
    a += ", caFile: " + std::string(ca_value);
    b += ", tls: *a";
  }
  return a + "}\n" + b + "}\n" + Repeat("http: *b\n", n);
}

TEST(UnmarshalConfigTest, ExcessiveAliasingFailsAtOnce) {
  // Each case must stop with this exact message as soon as the aliased share of steps crosses the
  // threshold.
  const std::string excessive(kExcessiveAliasing);
  // A merge chain behind an alias, looked up again for every one of n * n aliased mappings.
  std::string merged = "c0: &c0 {host: deep}\n";
  // A 201-mapping merge chain, searched again for every row missing from each of the 10000 aliased
  // `t` decodes.
  for (int i = 1; i <= 200; ++i) merged += fmt::format("c{0}: &c{0} {{<<: *c{1}}}\n", i, i - 1);
  // 100 http keys alias `b`, and `b` holds 100 tls keys aliasing `t`, so `t` is decoded 10000
  // times, always through an alias.
  merged += "t: &t {<<: *c200}\nb: &b {tls: *t" + Repeat(", tls: *t", 99) + "}\n" +
            Repeat("http: *b\n", 100);
  // The same behind n * n aliased mappings that give every setting, so no merged lookup runs;
  // plain keys keep the aliased share under the threshold until merged mappings are searched.
  std::string given = Repeat("organization: x\n", 2000) + "c0: &c0 {x: 1}\n";
  // 2000 plain organization keys add unaliased steps, and `t` gives every TLS setting, so no
  // merged lookup runs and the share stays low.
  for (int i = 1; i <= 200; ++i) given += fmt::format("c{0}: &c{0} {{<<: *c{1}}}\n", i, i - 1);
  given += "t: &t {<<: *c200, isEnabled: y, caFile: a, certFile: b, keyFile: c}\n" +
           std::string("b: &b {tls: *t") + Repeat(", tls: *t", 99) + "}\n" +
           Repeat("http: *b\n", 100);
  // Anchors nested in an unknown key are never decoded but by alias.
  std::string hidden = "x: [&l0 {port: 1}";
  // All 1001 mappings sit inside an unknown key's list, so the only way to reach any of them is
  // the final alias. Every step of the merge search counts as an alias step.
  for (int i = 1; i <= 1000; ++i) hidden += fmt::format(", &l{0} {{<<: *l{1}}}", i, i - 1);
  hidden += "]\nhttp: *l1000\n";
  // The cubic shape fails whatever caFile holds, whether a value that mismatches or one that
  // loads.
  ExpectFails({
      {"cubic duplicates with a bad value", CubicAliases(60, "[x]"), excessive},
      {"cubic duplicates with good values", CubicAliases(60, "ca.pem"), excessive},
      {"merge chain behind aliased duplicates", merged, excessive},
      {"a chain reached only through aliases", hidden, excessive},
      // A sequence key anywhere makes every merge applied search its chain, which counts.
      {"merge chain searched for sequence keys behind aliased duplicates", "[k]: v\n" + given,
       excessive},
  });
  // The same shapes kept small, or kept mostly unaliased, must load normally.
  ExpectLoads({
      // The cubic shape itself is fine while it stays small.
      {"cubic duplicates under the threshold", CubicAliases(6, "ca.pem"),
       [](Config& c) { c.http.tls.emplace().ca_file = "ca.pem"; }},
      {"merge chain behind aliased duplicates giving every setting", given,
       [](Config& c) {
         c.organization = "x";
         c.http.tls = ServerTlsConfig{true, "a", "b", "c"};
       }},
      {"thousands of duplicate keys without aliases",
       Repeat("http: {port: 1, host: a}\n", 3000) + "http: {port: 2}\n",
       [](Config& c) { c.http.port = 2; }},
      {"thousands of plain keys beside some aliases",
       "p: &p {port: 7}\n" + Repeat("organization: x\n", 2000) + Repeat("grpc: *p\n", 300),
       [](Config& c) {
         // 300 aliased grpc decodes beside 2000 plain keys keep the aliased share under the
         // threshold.
         c.organization = "x";
         c.grpc.port = 7;
       }},
  });
}

// Mismatches are remembered by node and target type, so many aliases to one faulty node report it
// once. Distinct nodes, or one node into two types, are reported separately.
TEST(UnmarshalConfigTest, FaultBehindManyAliasesIsReportedOnce) {
  ExpectFails({
      {"one bad node, many aliases", "a: &a {caFile: [x]}\n" + Repeat("http: {tls: *a}\n", 200),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"one bad node, two fields", "x: &p abc\nhttp: {port: *p}\ngrpc: {port: *p, host: *p}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"equal faults of distinct nodes stay apart", "http: {port: x, port: x}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into int64\n"
       "  line 1: cannot unmarshal !!str `x` into int64"},
      {"one node, two types", "x: &p [1]\nhttp: {port: *p, host: *p}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into int64\n"
       "  line 1: cannot unmarshal !!seq into string"},
  });
}

// The threshold at its edges: counts just inside and just outside it.
TEST(ExcessiveAliasingTest, Threshold) {
  // Each row gives total steps, aliased steps and whether ExcessiveAliasing must refuse them. For
  // example, at 1001 total, 990 aliased passes and 991 fails, while 1000 of 1000 passes.
  const struct {
    std::size_t decodes;
    std::size_t aliases;
    bool want;
  } cases[] = {
      {1000, 1000, false},
      {1001, 100, false},
      {1001, 101, false},
      {1001, 990, false},
      {1001, 991, true},
      {1001, 1001, true},
      {400'000, 396'000, false},
      {400'000, 396'001, true},
      {2'200'000, 1'198'999, false},
      {2'200'000, 1'199'002, true},
      {4'000'000, 400'000, false},
      {4'000'000, 400'001, true},
      {40'000'000, 4'000'000, false},
      {40'000'000, 4'000'001, true},
  };
  // The failure output prints both counts, so a wrong row is easy to find.
  for (const auto& c : cases) {
    EXPECT_EQ(ExcessiveAliasing(c.decodes, c.aliases), c.want) << c.aliases << " of " << c.decodes;
  }
}

// Two hundred random inputs must each end in a load or an error in the reader's format. A crash or
// a hang shows up as a failed test run.
TEST(UnmarshalConfigTest, BinaryGarbage) {
  // A fixed seed makes each run feed the same inputs, so a failure can be repeated.
  std::mt19937 rng(20240611);  // fixed seed: the same inputs on every run
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 1 to 4096 bytes, so the input is never empty.
    std::string input(1 + rng() % 4096, '\0');
    for (char& ch : input) ch = static_cast<char>(rng());
    // Odd rounds replace every byte with YAML punctuation, which gets past the first character
    // checks and exercises the parser more deeply.
    if (round % 2 == 1) {
      // Mostly YAML punctuation, which goes deeper into the parser than random bytes.
      static constexpr char kPunct[] = "[]{}:,-?&*!|>'\"#%@` \n\t\\~0aZ.<";
      // `sizeof(kPunct) - 1` leaves out the literal's terminating NUL, so only the listed
      // characters are drawn.
      for (char& ch : input) ch = kPunct[rng() % (sizeof(kPunct) - 1)];
    }
    Config got;
    const absl::Status status = UnmarshalConfig(input, got);
    // Random input may happen to load. Only a failure is checked, for the "yaml: " prefix that
    // syntax, type and aliasing errors all share.
    if (!status.ok()) {
      EXPECT_THAT(std::string(status.message()), StartsWith("yaml: ")) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kms::configs
