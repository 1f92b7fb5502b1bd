/*
 * Tests the key service from the bytes up: the exact wire form and schema of both messages, how
 * decoding treats malformed and non-UTF-8 bodies, the registration record, what registration hands
 * a registrar, and the bound method's path through decode, an optional interceptor, the
 * implementation and encode. Every call goes through RunCall, which plays the transport with a
 * decode that parses the body and an encode that copies the response out. RecordingServer stands
 * in for an implementation and records what reached it.
 */
#include "kms/kms_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kms {
namespace {

using google::protobuf::MessageLite;
using ::testing::HasSubstr;

// What a transport does with received bytes; its error text is the transport's own.
absl::Status DecodeBytes(const std::string& body, MessageLite& message) {
  // Every parse failure becomes this one fixed Internal status, which the dispatcher cases compare
  // against to tell a decode failure from the implementation's own answer.
  if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return absl::InternalError("decode request");
  }
  return absl::OkStatus();
}

// A served implementation that records what reached it and answers as told.
class RecordingServer : public UnimplementedKmsServiceServer {
 public:
  // Records the call before answering, so calls and seen_id show it even when it is refused. On OK
  // the key is "k-" plus the identifier ("abc" gives "k-abc") and the init vector is always "iv".
  absl::Status GetRecordsMasterKey(const rpc::CallContext& ctx,
                                   const GetRecordsMasterKeyRequest& request,
                                   GetRecordsMasterKeyResponse* response) override {
    calls++;
    seen_id = request.organizationid();
    seen_method = std::string(ctx.method);
    if (!answer.ok()) return answer;
    response->set_key("k-" + request.organizationid());
    response->set_initvector("iv");
    return absl::OkStatus();
  }

  // Any status but OK is returned as is, and `response` is left untouched.
  absl::Status answer = absl::OkStatus();
  int calls = 0;
  std::string seen_id;
  std::string seen_method;
};

// One call through the registration record's dispatcher, as the transport makes it.
struct CallResult {
  absl::Status status;
  std::optional<GetRecordsMasterKeyResponse> encoded;  // set when encode was called
  // Lets a test tell one encode from none when the status is not OK.
  int encode_calls = 0;
};

// Runs `handler` as the transport does for one call.
CallResult RunCall(const rpc::MethodHandler& handler, const std::string& body,
                   const rpc::UnaryServerInterceptor* interceptor = nullptr) {
  CallResult result;
  rpc::CallContext ctx;
  // Set so the implementation and the interceptor can be checked for the wire path they were
  // given.
  ctx.method = kKmsServiceGetRecordsMasterKeyFullMethod;
  // Both lambdas capture by reference; body and result outlive Run, which is the only place they
  // are called.
  auto decode = [&body](MessageLite& m) { return DecodeBytes(body, m); };
  auto encode = [&result](const MessageLite& m) {
    result.encode_calls++;
    GetRecordsMasterKeyResponse copy;
    // The copy goes through bytes because encode sees only a MessageLite; it lets the test read
    // typed fields after Run returns.
    copy.ParseFromString(m.SerializeAsString());
    result.encoded = copy;
  };
  result.status = handler.Run(ctx, decode, interceptor, encode);
  return result;
}

// One call through the registration record's method bound to `impl`.
CallResult Dispatch(KmsServiceServer* impl, const std::string& body,
                    const rpc::UnaryServerInterceptor* interceptor = nullptr) {
  // Binds a fresh handler straight from the record, skipping any registrar, so impl can be null or
  // an implementation that was never registered.
  std::unique_ptr<rpc::MethodHandler> handler =
      kKmsServiceDesc.methods[0].bind(impl, kKmsServiceGetRecordsMasterKeyFullMethod);
  return RunCall(*handler, body, interceptor);
}

// Converts to the base the interceptor's info carries, so the pointer comparison includes any
// base-class adjustment.
rpc::Service* AsRegistered(KmsServiceServer* impl) { return impl; }

// Pins the exact serialised bytes of both messages, so a change to field numbers or types fails
// here.
TEST(KmsMessagesTest, WireBytes) {
  struct Case {
    std::string name;
    std::function<std::string()> encode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"request_abc",
       [] {
         GetRecordsMasterKeyRequest r;
         r.set_organizationid("abc");
         return r.SerializeAsString();
       },
       std::string("\x0a\x03"
                   "abc",
                   5)},
      // A field at its default value is not sent: the empty identifier is the empty body.
      {"request_empty", [] { return GetRecordsMasterKeyRequest().SerializeAsString(); }, ""},
      {"response",
       [] {
         GetRecordsMasterKeyResponse r;
         r.set_key("k");
         r.set_initvector("v");
         return r.SerializeAsString();
       },
       std::string("\x0a\x01k\x12\x01v", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

// Pins the schema through the descriptors, so the generated code and the record's metadata name
// "kms/kms.proto" stay in step.
TEST(KmsMessagesTest, Schema) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::FileDescriptor* file = GetRecordsMasterKeyRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "kms/kms.proto");
  EXPECT_EQ(file->package(), "kms");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->full_name(), "kms.GetRecordsMasterKeyRequest");
  EXPECT_EQ(file->message_type(1)->full_name(), "kms.GetRecordsMasterKeyResponse");

  struct FieldCase {
    const google::protobuf::Descriptor* message;
    std::string name;
    int number;
    std::string json_name;
  };
  const std::vector<FieldCase> fields = {
      {GetRecordsMasterKeyRequest::descriptor(), "OrganizationID", 1, "OrganizationID"},
      {GetRecordsMasterKeyResponse::descriptor(), "Key", 1, "Key"},
      {GetRecordsMasterKeyResponse::descriptor(), "InitVector", 2, "InitVector"},
  };
  for (const FieldCase& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.message->nested_type_count(), 0);
    const FieldDescriptor* field = f.message->FindFieldByName(f.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.number);
    EXPECT_EQ(field->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL);
    // proto3 string fields without presence are why an empty identifier and an absent one encode
    // alike, as the request_empty case shows.
    EXPECT_FALSE(field->has_presence());
    EXPECT_EQ(field->json_name(), f.json_name);
  }
  EXPECT_EQ(GetRecordsMasterKeyRequest::descriptor()->field_count(), 1);
  EXPECT_EQ(GetRecordsMasterKeyResponse::descriptor()->field_count(), 2);

  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "kms.KmsService");
  ASSERT_EQ(service->method_count(), 1);
  const google::protobuf::MethodDescriptor* method = service->method(0);
  EXPECT_EQ(method->name(), "GetRecordsMasterKey");
  EXPECT_EQ(method->input_type()->full_name(), "kms.GetRecordsMasterKeyRequest");
  EXPECT_EQ(method->output_type()->full_name(), "kms.GetRecordsMasterKeyResponse");
  EXPECT_FALSE(method->client_streaming());
  EXPECT_FALSE(method->server_streaming());
  // No method options are set: their serialised form is zero bytes.
  EXPECT_EQ(method->options().ByteSizeLong(), 0u);
}

// Collects protobuf runtime log lines while alive.
class ProtobufLogCapture {
 public:
  // Clears the shared list, then installs Record and keeps the previous handler for the
  // destructor. The list is a function-local static because the handler is a plain function with
  // no object to write to.
  ProtobufLogCapture() {
    lines().clear();
    previous_ = google::protobuf::SetLogHandler(&Record);
  }
  // Restoring on destruction keeps later tests on the runtime's usual handler.
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static void Record(google::protobuf::LogLevel level, const char*, int, const std::string& msg) {
    // Keeps only the level and message, marked ERROR or OTHER, so tests can match the level
    // without file and line.
    lines().push_back((level == google::protobuf::LOGLEVEL_ERROR ? "ERROR " : "OTHER ") + msg);
  }
  google::protobuf::LogHandler* previous_;
};

TEST(KmsMessagesTest, RequestDecoding) {
  // proto3 string fields must hold valid UTF-8; the runtime refuses the whole message
  // otherwise, and reports the refusal on its own log (field name only, no bytes).
  struct Case {
    std::string name;
    std::string body;
    bool want_ok;
    std::string want_id;
    bool want_utf8_log;
  };
  const std::vector<Case> cases = {
      {"ascii",
       std::string("\x0a\x03"
                   "abc",
                   5),
       true, "abc", false},
      {"empty_body", "", true, "", false},
      {"nfd",
       "\x0a\x06"
       "cafe\xcc\x81",
       true, "cafe\xcc\x81", false},
      {"four_byte", "\x0a\x04\xf0\x9f\x94\x91", true, "\xf0\x9f\x94\x91", false},
      {"unknown_field_skipped", std::string("\x10\x01\x0a\x01x", 5), true, "x", false},
      {"garbage", "\xff\xff\xff", false, "", false},
      {"truncated",
       "\x0a\x05"
       "ab",
       false, "", false},
      {"bad_utf8", "\x0a\x02\xc3\x28", false, "", true},
      {"lone_continuation", "\x0a\x01\x80", false, "", true},
      {"overlong", "\x0a\x02\xc0\xaf", false, "", true},
      {"surrogate", "\x0a\x03\xed\xa0\x80", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture and message per case keep one case's log lines and fields from leaking into
    // the next.
    ProtobufLogCapture log;
    GetRecordsMasterKeyRequest request;
    EXPECT_EQ(request.ParseFromArray(c.body.data(), static_cast<int>(c.body.size())), c.want_ok);
    if (c.want_ok) {
      // The identifier is checked only on success; a refused parse gives no promise about the
      // fields.
      EXPECT_EQ(request.organizationid(), c.want_id);
    }
    // Each UTF-8 refusal logs exactly one ERROR line naming the field. The garbage and truncated
    // bodies also fail but log nothing, so only the UTF-8 check writes to the runtime log.
    if (c.want_utf8_log) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0], HasSubstr("ERROR String field "
                                            "'kms.GetRecordsMasterKeyRequest.OrganizationID' "
                                            "contains invalid UTF-8 data"));
    } else {
      EXPECT_THAT(log.lines(), ::testing::IsEmpty());
    }
  }
}

TEST(KmsServiceDescTest, RegistrationRecord) {
  // Fixes the record's handler type at compile time, so a record for another interface fails to
  // build.
  static_assert(std::is_same_v<decltype(kKmsServiceDesc), const rpc::ServiceDesc<KmsServiceServer>>,
                "the record's handler type is KmsServiceServer");
  EXPECT_EQ(kKmsServiceDesc.service_name, "kms.KmsService");
  ASSERT_EQ(kKmsServiceDesc.methods.size(), 1u);
  EXPECT_EQ(kKmsServiceDesc.methods[0].method_name, "GetRecordsMasterKey");
  // Dispatch calls bind, so an empty bind would crash the dispatcher tests rather than fail them.
  EXPECT_NE(kKmsServiceDesc.methods[0].bind, nullptr);
  EXPECT_TRUE(kKmsServiceDesc.streams.empty());
  EXPECT_EQ(kKmsServiceDesc.metadata, "kms/kms.proto");
  EXPECT_EQ(kKmsServiceGetRecordsMasterKeyFullMethod, "/kms.KmsService/GetRecordsMasterKey");
}

// Captures what registration passes on to AddService, the hook a registrar implements: the service
// name and the bound methods with their full paths.
class FakeRegistrar : public rpc::ServiceRegistrar {
 public:
  std::string service;
  std::vector<rpc::BoundMethod> methods;

 private:
  void AddService(std::string_view name, std::vector<rpc::BoundMethod> bound) override {
    service = std::string(name);
    methods = std::move(bound);
  }
};

TEST(KmsServiceDescTest, RegisterBindsTheMethodToTheImplementation) {
  // A second base ahead of the interface moves its subobject, so a binding that lost the
  // implementation's type would call the wrong object.
  struct Other {
    virtual ~Other() = default;
    int padding = 0;
  };
  // Other comes first, so the RecordingServer subobject, and with it KmsServiceServer, sits at a
  // nonzero offset inside Server.
  struct Server : Other, RecordingServer {};
  Server server;
  FakeRegistrar registrar;
  // Goes through the registrar rather than the record, so this covers the path a running server
  // takes.
  RegisterKmsServiceServer(registrar, &server);
  EXPECT_EQ(registrar.service, "kms.KmsService");
  ASSERT_EQ(registrar.methods.size(), 1u);
  EXPECT_EQ(registrar.methods[0].full_method, "/kms.KmsService/GetRecordsMasterKey");

  CallResult got = RunCall(*registrar.methods[0].handler, std::string("\x0a\x03"
                                                                      "abc",
                                                                      5));
  ASSERT_TRUE(got.status.ok()) << got.status;
  // The call must land on server's own counters, which proves the bound pointer reached the right
  // subobject.
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(server.seen_id, "abc");
}

// The interface alone is abstract; an implementation that provides every method is complete,
// whether or not it derives from the default.
struct DirectServer : KmsServiceServer {
  absl::Status GetRecordsMasterKey(const rpc::CallContext&, const GetRecordsMasterKeyRequest&,
                                   GetRecordsMasterKeyResponse*) override {
    return absl::OkStatus();
  }
};
// The interface stays abstract, and each implementation shown supplies every method.
static_assert(std::is_abstract_v<KmsServiceServer>);
static_assert(!std::is_abstract_v<DirectServer>);
static_assert(!std::is_abstract_v<UnimplementedKmsServiceServer>);
static_assert(!std::is_abstract_v<RecordingServer>);

TEST(UnimplementedKmsServiceServerTest, AnswersUnimplemented) {
  UnimplementedKmsServiceServer server;
  GetRecordsMasterKeyRequest request;
  request.set_organizationid("abc");
  GetRecordsMasterKeyResponse response;
  absl::Status status = server.GetRecordsMasterKey(rpc::CallContext{}, request, &response);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "method GetRecordsMasterKey not implemented");
  // The default leaves the response at its defaults, so it serialises to zero bytes.
  EXPECT_EQ(response.ByteSizeLong(), 0u);

  // A server that derives without overriding answers the same through the dispatcher, and
  // nothing is encoded.
  struct NotUpdated : UnimplementedKmsServiceServer {};
  NotUpdated not_updated;
  CallResult got = Dispatch(&not_updated, std::string("\x0a\x03"
                                                      "abc",
                                                      5));
  EXPECT_EQ(got.status, absl::UnimplementedError("method GetRecordsMasterKey not implemented"));
  // encode runs only on OK, so a refused call sends no body.
  EXPECT_EQ(got.encode_calls, 0);
}

TEST(DispatcherTest, WithoutInterceptor) {
  // Every decode failure, including invalid UTF-8, ends as this one status from DecodeBytes, and
  // the implementation is never called for it.
  const absl::Status decode_error = absl::InternalError("decode request");
  struct Case {
    std::string name;
    std::string body;
    absl::Status answer;
    absl::Status want_status;
    int want_calls;
    std::string want_key;  // of the encoded response, when OK
  };
  const std::vector<Case> cases = {
      {"ok",
       std::string("\x0a\x03"
                   "abc",
                   5),
       absl::OkStatus(), absl::OkStatus(), 1, "k-abc"},
      // Refusing an empty identifier is the implementation's business, so it is called.
      {"empty_body", "", absl::OkStatus(), absl::OkStatus(), 1, "k-"},
      {"impl_refuses", std::string("\x0a\x01x", 3), absl::InvalidArgumentError("refused"),
       absl::InvalidArgumentError("refused"), 1, ""},
      {"garbage", "\xff\xff\xff", absl::OkStatus(), decode_error, 0, ""},
      {"truncated",
       "\x0a\x05"
       "ab",
       absl::OkStatus(), decode_error, 0, ""},
      {"invalid_utf8", "\x0a\x02\xc3\x28", absl::OkStatus(), decode_error, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.answer = c.answer;
    ProtobufLogCapture quiet;  // keeps the runtime's UTF-8 complaint off the test output
    CallResult got = Dispatch(&server, c.body);
    EXPECT_EQ(got.status, c.want_status);
    // Decode failures keep the count at zero; any decoded body, even an empty one, gives exactly
    // one call.
    EXPECT_EQ(server.calls, c.want_calls);
    // On OK the implementation saw the wire path and encode ran once with its response; on any
    // error encode is skipped.
    if (c.want_status.ok()) {
      EXPECT_EQ(server.seen_method, "/kms.KmsService/GetRecordsMasterKey");
      ASSERT_EQ(got.encode_calls, 1);
      EXPECT_EQ(got.encoded->key(), c.want_key);
      EXPECT_EQ(got.encoded->initvector(), "iv");
    } else {
      EXPECT_EQ(got.encode_calls, 0);
    }
  }
}

TEST(DispatcherTest, WithInterceptor) {
  struct Seen {
    int calls = 0;
    rpc::Service* server = nullptr;
    std::string full_method;
    std::string request_id;
  };
  using Behaviour = std::function<absl::Status(const rpc::CallContext&, const MessageLite&,
                                               MessageLite&, rpc::UnaryHandlerFunc)>;
  GetRecordsMasterKeyRequest foreign_request;
  GetRecordsMasterKeyRequest wrong_type_response;
  struct Case {
    std::string name;
    std::string body;
    Behaviour behaviour;
    absl::Status want_status;
    int want_impl_calls;
    int want_interceptor_calls;
    std::string want_key;
  };
  const std::vector<Case> cases = {
      {"passes_through",
       std::string("\x0a\x03"
                   "abc",
                   5),
       [](const rpc::CallContext& ctx, const MessageLite& req, MessageLite& resp,
          rpc::UnaryHandlerFunc next) { return next(ctx, req, resp); },
       absl::OkStatus(), 1, 1, "k-abc"},
      {"rewrites_response",
       std::string("\x0a\x03"
                   "abc",
                   5),
       [](const rpc::CallContext& ctx, const MessageLite& req, MessageLite& resp,
          rpc::UnaryHandlerFunc next) {
         // Runs the implementation first, then overwrites the key, so encode sees "rewritten"
         // instead of "k-abc".
         absl::Status s = next(ctx, req, resp);
         // The cast holds because the dispatcher hands the interceptor the method's own response
         // type.
         static_cast<GetRecordsMasterKeyResponse&>(resp).set_key("rewritten");
         return s;
       },
       absl::OkStatus(), 1, 1, "rewritten"},
      {"short_circuits",
       std::string("\x0a\x03"
                   "abc",
                   5),
       [](const rpc::CallContext&, const MessageLite&, MessageLite&, rpc::UnaryHandlerFunc) {
         // Returning without calling next leaves the implementation uncalled; this status becomes
         // the call's and nothing is encoded.
         return absl::PermissionDeniedError("no");
       },
       absl::PermissionDeniedError("no"), 0, 1, ""},
      {"hands_on_its_own_request",
       std::string("\x0a\x03"
                   "abc",
                   5),
       [](const rpc::CallContext& ctx, const MessageLite&, MessageLite& resp,
          rpc::UnaryHandlerFunc next) {
         // The substitute request reaches the implementation, which answers "k-other", while the
         // interceptor still recorded the decoded "abc".
         GetRecordsMasterKeyRequest other;
         other.set_organizationid("other");
         return next(ctx, other, resp);
       },
       absl::OkStatus(), 1, 1, "k-other"},
      {"wrong_message_type",
       std::string("\x0a\x03"
                   "abc",
                   5),
       [](const rpc::CallContext& ctx, const MessageLite& req, MessageLite&,
          rpc::UnaryHandlerFunc next) {
         GetRecordsMasterKeyRequest not_a_response;
         // A response of the wrong type makes the bound method fail the call with Internal instead
         // of calling the implementation.
         return next(ctx, req, not_a_response);
       },
       absl::InternalError("interceptor passed messages of the wrong type to GetRecordsMasterKey"),
       0, 1, ""},
      {"undecodable_never_reaches_interceptor", "\xff\xff\xff",
       [](const rpc::CallContext& ctx, const MessageLite& req, MessageLite& resp,
          rpc::UnaryHandlerFunc next) { return next(ctx, req, resp); },
       absl::InternalError("decode request"), 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    Seen seen;
    // Records what the dispatcher passed in, then delegates to the case's behaviour, so every case
    // checks the same inputs.
    const rpc::UnaryServerInterceptor interceptor =
        [&seen, &c](const rpc::CallContext& ctx, const MessageLite& req, MessageLite& resp,
                    const rpc::UnaryServerInfo& info, rpc::UnaryHandlerFunc next) {
          seen.calls++;
          seen.server = info.server;
          seen.full_method = std::string(info.full_method);
          // The cast holds because only decoded requests of the method's own type reach the
          // interceptor; undecodable bodies never do.
          seen.request_id = static_cast<const GetRecordsMasterKeyRequest&>(req).organizationid();
          return c.behaviour(ctx, req, resp, next);
        };
    CallResult got = Dispatch(&server, c.body, &interceptor);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(server.calls, c.want_impl_calls);
    EXPECT_EQ(seen.calls, c.want_interceptor_calls);
    if (seen.calls > 0) {
      // info.server is the implementation seen as its Service base, which AsRegistered reproduces.
      EXPECT_EQ(seen.server, AsRegistered(&server));
      EXPECT_EQ(seen.full_method, "/kms.KmsService/GetRecordsMasterKey");
      EXPECT_EQ(seen.request_id, "abc");
    }
    if (c.want_status.ok()) {
      ASSERT_EQ(got.encode_calls, 1);
      EXPECT_EQ(got.encoded->key(), c.want_key);
    } else {
      EXPECT_EQ(got.encode_calls, 0);
    }
  }
}

// A default-constructed interceptor function counts as none: the implementation runs directly and
// the call succeeds.
TEST(DispatcherTest, EmptyInterceptorFunctionCountsAsNone) {
  RecordingServer server;
  const rpc::UnaryServerInterceptor none;
  CallResult got = Dispatch(&server,
                            std::string("\x0a\x03"
                                        "abc",
                                        5),
                            &none);
  ASSERT_TRUE(got.status.ok()) << got.status;
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(got.encode_calls, 1);
}

// A null implementation fails only this call with Internal and encodes nothing; the test process
// must keep running.
TEST(DispatcherTest, MissingImplementationFailsTheCallOnly) {
  CallResult got = Dispatch(nullptr, std::string("\x0a\x03"
                                                 "abc",
                                                 5));
  EXPECT_EQ(got.status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(got.encode_calls, 0);
}

}  // namespace
}  // namespace kms
