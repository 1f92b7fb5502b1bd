// grpc_load: a bounded load generator for unary gRPC calls of the key service over HTTP/2
// (libnghttp2 client sessions), in plaintext or over TLS with a client certificate (OpenSSL).
// It exists because h2load can present no client certificate and sees only HTTP statuses: this
// tool reads every call's grpc-status from its trailers, checks every OK reply's pair, and can
// measure a server's CPU time over exactly the measured interval.
//
//   grpc_load --addr 127.0.0.1:PORT [options]
//
// Options (defaults in brackets):
//   --conns N         connections [4]            --streams M   calls in flight per connection [16]
//   --seconds S       measured interval [10]     --warmup W    unmeasured load before it [2]
//   --calls N         stop after N calls in all, no warm-up (--seconds still bounds the run)
//   --org TEXT        OrganizationID sent [org-123]; "" sends the empty request
//   --want-status C   the gRPC status every call must end with [0]
//   --want-key HEX --want-iv HEX
//                     the pair every OK reply must carry; without them every OK reply must carry
//                     the same well-formed pair as the first
//   --ca FILE --cert FILE --key FILE
//                     TLS: trusted CAs for the server, the client certificate chain and its key
//   --server-name N   name or IP the server certificate must be valid for [the --addr host]
//   --tls12           offer TLS 1.2 only (default: TLS 1.2 and 1.3)
//   --server-pid PID  report that process's CPU time per call over the measured interval
//                     (utime + stime from /proc/PID/stat) and its peak RSS
//   --path PATH       method path [/kms.KmsService/GetRecordsMasterKey]
//
// Only loopback addresses are accepted. The run stops by itself: warm-up, measured interval,
// then at most 10 s for calls still in flight. Prints a human summary and one "result k=v ..."
// line for scripts; exits 0 when every call ended as wanted, 1 on any error, 2 on bad usage.
//
// One thread, one epoll instance: the tool is meant to be pinned to a core of its own. Output
// of every connection is gathered with nghttp2_session_mem_send and written once per loop turn.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/grpc_request.h"
#include "kms/kms.pb.h"
#include "pkg/crypto/openssl_error.h"
#include "pkg/rpc/status_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrainSeconds = 10;      // calls still in flight after the end get this long
constexpr int kHandshakeSeconds = 10;  // connect + TLS handshake bound per connection
constexpr uint32_t kLocalWindow = (1u << 30) - 1;  // never make the server wait for credit
constexpr size_t kLatencyBuckets = 100000;         // 1 us each; the last one holds the rest

// Sizes Tally::statuses and bounds --want-status; a grpc-status at or above it is counted in
// other_status, and because no wanted status can reach it, also as wrong_status.
constexpr int kStatusCount = kms::rpc::kStatusCodeCount;

// Filled by ParseArgs only. calls == 0 means a timed run; a non-zero calls makes ParseArgs force
// warmup to 0.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  int conns = 4;
  int streams = 16;
  double seconds = 10;
  double warmup = 2;
  uint64_t calls = 0;
  std::string org = "org-123";
  int want_status = 0;
  std::string want_key;
  std::string want_iv;
  std::string ca;
  std::string cert;
  std::string key;
  std::string server_name;
  bool tls12 = false;
  long server_pid = 0;
  std::string path = "/kms.KmsService/GetRecordsMasterKey";
  // Keys on --ca alone; ParseArgs rejects any run where --cert or --key is given without the other
  // two, so a true result also means a client key pair is present.
  bool tls() const { return !ca.empty(); }
};

[[noreturn]] void Usage(const std::string& why) {
  kms::bench::ExitWithUsage("grpc_load", why, "(see the comment at the top of bench/grpc_load.cc)");
}

// Accepts only a number that strtod consumes completely and that lies within [lo, hi]. For
// example, "1.5" passes, while "1.5s" fails on the trailing 's'. The negated range test also
// rejects NaN, and errno catches overflow, so "inf" and "1e999" fail.
bool ParseSeconds(const std::string& s, double lo, double hi, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// Lowercase only: a key written with 'A'..'F' fails here and in ReplyChecker. Any length other
// than 32 fails.
bool IsHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Every flag except --tls12 takes the next argument as its value, and i skips past it. A repeated
// flag keeps its last value. The checks that span several flags run after the loop.
Options ParseArgs(int argc, char** argv) {
  Options o;
  std::string addr;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--tls12") {
      o.tls12 = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value for " + name);
    std::string v = argv[++i];
    long n = 0;
    if (name == "--addr") {
      addr = v;
    } else if (name == "--conns") {
      if (!kms::bench::ParseLong(v, 1, 1000, &n)) Usage("--conns must be 1..1000");
      o.conns = static_cast<int>(n);
    } else if (name == "--streams") {
      if (!kms::bench::ParseLong(v, 1, 1000, &n)) Usage("--streams must be 1..1000");
      o.streams = static_cast<int>(n);
    } else if (name == "--seconds") {
      if (!ParseSeconds(v, 0.1, 3600, &o.seconds)) Usage("--seconds must be 0.1..3600");
    } else if (name == "--warmup") {
      if (!ParseSeconds(v, 0, 600, &o.warmup)) Usage("--warmup must be 0..600");
    } else if (name == "--calls") {
      if (!kms::bench::ParseLong(v, 1, 1000000000, &n)) Usage("--calls must be 1..1000000000");
      o.calls = static_cast<uint64_t>(n);
    } else if (name == "--org") {
      o.org = v;
    } else if (name == "--want-status") {
      if (!kms::bench::ParseLong(v, 0, kStatusCount - 1, &n)) Usage("--want-status must be 0..16");
      o.want_status = static_cast<int>(n);
    } else if (name == "--want-key") {
      if (!IsHex32(v)) Usage("--want-key must be 32 lowercase hex characters");
      o.want_key = v;
    } else if (name == "--want-iv") {
      if (!IsHex32(v)) Usage("--want-iv must be 32 lowercase hex characters");
      o.want_iv = v;
    } else if (name == "--ca") {
      o.ca = v;
    } else if (name == "--cert") {
      o.cert = v;
    } else if (name == "--key") {
      o.key = v;
    } else if (name == "--server-name") {
      o.server_name = v;
    } else if (name == "--server-pid") {
      if (!kms::bench::ParseLong(v, 1, 1L << 30, &o.server_pid))
        Usage("--server-pid must be a process id");
    } else if (name == "--path") {
      if (v.empty() || v[0] != '/') Usage("--path must start with /");
      o.path = v;
    } else {
      Usage("unknown option " + name);
    }
  }
  if (addr.empty()) Usage("--addr HOST:PORT is required");
  // Splits at the last colon so IPv6 hosts work. For example, "[::1]:8443" gives host "[::1]",
  // which has its brackets stripped below, and port "8443".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) Usage("--addr must be HOST:PORT");
  o.host = addr.substr(0, colon);
  o.port = addr.substr(colon + 1);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  long port = 0;
  if (!kms::bench::ParseLong(o.port, 1, 65535, &port)) Usage("--addr port must be 1..65535");
  // With no --server-name, the certificate must be valid for the --addr host itself, which is
  // normally a loopback IP.
  if (o.server_name.empty()) o.server_name = o.host;
  // The three TLS files are all-or-none: each of --cert and --key must be present exactly when
  // --ca is.
  if (o.tls() != !o.cert.empty() || o.tls() != !o.key.empty()) {
    Usage("--ca, --cert and --key go together");
  }
  if (o.want_key.empty() != o.want_iv.empty()) Usage("--want-key and --want-iv go together");
  // A run of N calls has no warm-up, so every one of the N calls falls inside the measured
  // interval.
  if (o.calls > 0) o.warmup = 0;
  return o;
}

// ok stays false when no pid was given or the stat line could not be read to field 15. Run uses
// the CPU difference only when both samples are ok.
struct ProcSample {
  bool ok = false;
  double cpu_seconds = 0;
};

// utime + stime of one process (not its children).
ProcSample SampleProcess(long pid) {
  ProcSample s;
  // pid 0 is the default and means no --server-pid was given.
  if (pid <= 0) return s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields restart after the last ')'.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return s;
  std::istringstream rest(text.substr(paren + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields are numbered as in proc(5). The first token after ')' is field 3, and utime and stime
  // are fields 14 and 15, both in clock ticks. The loop stops once stime has been read.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      s.ok = true;
    }
  }
  // Converts ticks to seconds. For example, 250 ticks at 100 ticks per second gives 2.5 s.
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return s;
}

// A /proc/PID/status value in KiB (VmHWM, VmRSS), or -1.
long ProcStatusKiB(long pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// RUSAGE_SELF covers every thread of this process. Run samples it at the two edges of the measured
// interval, and the difference becomes the client CPU figure.
double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class Load;
class Conn;

// One call in flight. Pooled by the Load and reused, so the steady state allocates nothing.
struct Stream {
  Conn* conn = nullptr;
  Clock::time_point start;
  size_t sent = 0;
  int http_status = 0;
  // Stays -1 until a grpc-status header arrives, and Finish treats a negative value as no status.
  // OnHeader stores 1000000 for a value it cannot parse.
  int grpc_status = -1;
  std::string grpc_message;
  // The reply's DATA bytes, appended by OnData until they pass 1 MiB.
  std::string data;

  void Reset(Conn* c, Clock::time_point t) {
    conn = c;
    start = t;
    sent = 0;
    http_status = 0;
    grpc_status = -1;
    grpc_message.clear();
    data.clear();
  }
};

// Counters of the whole run (statuses, errors) and of the measured interval (rate, latency).
struct Tally {
  uint64_t statuses[kStatusCount] = {};
  uint64_t other_status = 0;  // a grpc-status outside 0..16
  uint64_t no_status = 0;     // reset, connection lost, or no grpc-status / not HTTP 200
  uint64_t wrong_status = 0;  // a status other than the wanted one
  uint64_t bad_reply = 0;     // an OK reply whose message is malformed or carries another pair
  uint64_t lost_conns = 0;    // connections that failed or were closed by the server
  uint64_t window_calls = 0;  // calls that ended inside the measured interval
  // Bucket i counts measured calls that took i microseconds. Index 99999 also holds every slower
  // call, so Max and the percentiles top out at 99.999 ms.
  std::vector<uint64_t> latency_us = std::vector<uint64_t>(kLatencyBuckets, 0);
  std::string first_error;

  // other_status is left out because each such call is also counted in wrong_status. Adding it
  // would count those calls twice.
  uint64_t errors() const { return no_status + wrong_status + bad_reply + lost_conns; }
  // Only the first error message of the run is kept, to be printed in the report.
  void Error(uint64_t* counter, const std::string& what) {
    ++*counter;
    if (first_error.empty()) first_error = what;
  }
  // Takes rank = floor(p/100 × (total − 1)) and walks the buckets until the running count exceeds
  // it. For example, with 200 calls, p99 gives rank floor(0.99 × 199) = 197, so the result is the
  // bucket of the 198th fastest call, in ms.
  double Percentile(double p) const {
    uint64_t total = 0;
    for (uint64_t n : latency_us) total += n;
    if (total == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(p / 100.0 * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < latency_us.size(); ++i) {
      seen += latency_us[i];
      if (seen > rank) return static_cast<double>(i) / 1000.0;
    }
    return static_cast<double>(latency_us.size() - 1) / 1000.0;
  }
  // The highest non-empty bucket, in ms, or 0 when nothing was measured.
  double Max() const {
    for (size_t i = latency_us.size(); i > 0; --i) {
      if (latency_us[i - 1] != 0) return static_cast<double>(i - 1) / 1000.0;
    }
    return 0;
  }
};

// Checks OK replies: each must be one uncompressed message holding the wanted pair (or, with
// none given, the same well-formed pair as the first reply). Byte-equal replies are recognised
// without decoding.
class ReplyChecker {
 public:
  // With both wanted values empty, the first well-formed reply fixes the pair that every later
  // reply must match. ParseArgs makes sure the two wanted values are given together or not at all.
  ReplyChecker(std::string want_key, std::string want_iv)
      : want_key_(std::move(want_key)), want_iv_(std::move(want_iv)) {}

  // Empty when `body` (the DATA bytes of one call) is a good reply; else what is wrong.
  std::string Check(const std::string& body) {
    // gRPC framing is a 1-byte compressed flag followed by a 4-byte big-endian length. A body of
    // 39 bytes therefore needs its bytes 1..4 to read 0,0,0,34, and two messages in one body fail
    // the length check below.
    if (body.size() < 5)
      return "reply without a complete message (" + std::to_string(body.size()) + " bytes)";
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    if (b[0] != 0) return "compressed reply";
    uint32_t len = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
    if (len != body.size() - 5)
      return "reply of " + std::to_string(body.size() - 5) + " bytes announced as " +
             std::to_string(len);
    std::string_view msg(body.data() + 5, len);
    // good_ holds the last accepted message. A reply that is byte-equal to it skips decoding,
    // which keeps the steady state cheap.
    if (!good_.empty() && msg == good_) return "";
    kms::GetRecordsMasterKeyResponse r;
    // The int cast is safe because OnData stops appending once a body passes 1 MiB, so msg stays
    // far below INT_MAX.
    if (!r.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) return "undecodable reply";
    if (!IsHex32(r.key()) || !IsHex32(r.initvector())) return "pair is not 32 lowercase hex each";
    if (!want_key_.empty()) {
      if (r.key() != want_key_ || r.initvector() != want_iv_) return "reply carries another pair";
    } else if (!first_key_.empty()) {
      if (r.key() != first_key_ || r.initvector() != first_iv_) return "replies differ";
    } else {
      first_key_ = r.key();
      first_iv_ = r.initvector();
    }
    good_.assign(msg);
    return "";
  }

 private:
  std::string want_key_, want_iv_;
  std::string first_key_, first_iv_;
  std::string good_;
};

// Owns its socket, its SSL object and its nghttp2 session, and frees all three in Close. The Load
// owns each Conn through a unique_ptr, and epoll holds a raw pointer to it as event data, which is
// why copying is deleted.
class Conn {
 public:
  Conn(Load* load, int fd, SSL* ssl) : load_(load), fd_(fd), ssl_(ssl) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Start();
  void OnEvents(uint32_t events);
  void Flush();
  void SubmitCall();
  // Failed: its calls are counted as lost and its resources go at the next flush.
  bool dead() const { return failed_; }
  int inflight() const { return inflight_; }
  SSL* ssl() const { return ssl_; }
  // Set by Load::MarkDirty so that a connection is queued at most once per flush batch. Flush
  // clears it.
  bool dirty = false;

 private:
  friend class Load;
  void DoRead();
  void Fail(const std::string& why);
  void Close();
  void SetWantWrite(bool on);

  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);

  Load* load_;
  int fd_;
  SSL* ssl_;
  nghttp2_session* session_ = nullptr;
  // Frames gathered from nghttp2_session_mem_send that have not yet reached the socket. out_off_
  // advances over partial writes, and both are reset only once everything is written.
  std::string out_;
  size_t out_off_ = 0;
  // Mirrors whether EPOLLOUT is currently registered, so SetWantWrite issues epoll_ctl only on a
  // change.
  bool want_write_ = false;
  // Calls submitted and not yet closed. Fail resets it to 0 after counting those calls as lost,
  // and Run sums it across connections to decide when the run is over.
  int inflight_ = 0;
  bool failed_ = false;
};

class Load {
 public:
  explicit Load(Options o)
      : o_(std::move(o)),
        request_(kms::bench::FramedKmsRequest(o_.org)),
        checker_(o_.want_key, o_.want_iv) {}
  // conns_ is cleared first, so every Conn frees its session, SSL object and socket before the
  // epoll fd and the SSL_CTX go.
  ~Load() {
    conns_.clear();
    if (epfd_ >= 0) close(epfd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int Run();

  // ---- For connections.
  const Options& options() const { return o_; }
  const std::string& request() const { return request_; }
  int epfd() const { return epfd_; }
  const std::vector<nghttp2_nv>& headers() const { return nva_; }
  // Combines the run-wide flag with the --calls budget. For example, --calls 100 with 4
  // connections of 16 streams submits 64 calls at start, then one more per finished call until
  // submitted_ reaches 100.
  bool submitting() const { return submitting_ && (o_.calls == 0 || submitted_ < o_.calls); }
  // The pool grows only while more calls are in flight than ever before, at most conns × streams,
  // and is reused after that. unique_ptr keeps each Stream at a fixed address while nghttp2 holds
  // it as stream user data. submitted_ counts the call even if its submission later fails.
  Stream* Acquire(Conn* c) {
    ++submitted_;
    Stream* s;
    if (free_.empty()) {
      pool_.push_back(std::make_unique<Stream>());
      s = pool_.back().get();
    } else {
      s = free_.back();
      free_.pop_back();
    }
    s->Reset(c, Clock::now());
    return s;
  }
  void Finish(Stream* s, uint32_t error_code);
  // A connection failed with `calls` calls in flight (0 for the run's own end of waiting).
  void Lost(int calls, const std::string& why, bool connection = true) {
    tally_.no_status += static_cast<uint64_t>(calls);
    if (connection) ++tally_.lost_conns;
    if (tally_.first_error.empty()) tally_.first_error = why;
  }
  // Queues the connection for the next flush batch in Run's loop. The dirty flag stops a second
  // entry before that flush.
  void MarkDirty(Conn* c) {
    if (!c->dirty) {
      c->dirty = true;
      dirty_.push_back(c);
    }
  }

 private:
  bool SetUp();
  std::unique_ptr<Conn> Dial();
  void Report(double window_seconds, double server_cpu, double client_cpu);

  Options o_;
  std::string request_;
  // Must outlive nva_, whose :authority entry points into it without a copy.
  std::string authority_;
  std::vector<nghttp2_nv> nva_;
  ReplyChecker checker_;
  SSL_CTX* ctx_ = nullptr;
  int epfd_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> dirty_;
  std::vector<std::unique_ptr<Stream>> pool_;
  std::vector<Stream*> free_;
  Tally tally_;
  // Cleared at the end of the interval or when the --calls budget runs out, and never set again.
  // Once it is false, finished calls are no longer replaced.
  bool submitting_ = true;
  // Finish records latency and window_calls only while this is true, and judges each call by its
  // end time.
  bool measuring_ = false;
  uint64_t submitted_ = 0;
  std::string tls_text_ = "plaintext";
};

// The NO_COPY flags make nghttp2 keep only pointers to the name and value. Every string passed
// here must therefore outlive the requests, which is why SetUp uses static strings and Load
// members.
nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return kms::bench::HeaderField(name, value,
                                 NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

// The session's user data is this Conn, which ReadBody and OnClose cast back. The settings turn
// server push off and raise the per-stream window to kLocalWindow. The separate call on stream 0
// raises the connection-level window too, so neither window limits the replies.
bool Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  int rv = nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kLocalWindow},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kLocalWindow) != 0) {
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  // Registers for reading only. EPOLLOUT is added by SetWantWrite only when a write would block.
  if (epoll_ctl(load_->epfd(), EPOLL_CTL_ADD, fd_, &ev) != 0) return false;
  // Opens up to --streams calls at once. OnClose then submits one more per finished call, which
  // keeps this concurrency until submitting stops.
  for (int i = 0; i < load_->options().streams && load_->submitting(); ++i) SubmitCall();
  // Nothing is written yet. The connection preface, SETTINGS and the first requests go out at the
  // first flush in Run's loop.
  load_->MarkDirty(this);
  // False if any SubmitCall failed and marked the connection failed.
  return !dead();
}

// The body provider carries the Stream as its source, and ReadBody serves the shared request_
// bytes from that Stream's own offset. The same Stream is also passed as stream user data for the
// header, data and close callbacks.
void Conn::SubmitCall() {
  Stream* s = load_->Acquire(this);
  nghttp2_data_provider body{};
  body.source.ptr = s;
  body.read_callback = ReadBody;
  const std::vector<nghttp2_nv>& nva = load_->headers();
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, s);
  if (id < 0) {
    Fail(std::string("submit request: ") + nghttp2_strerror(id));
    return;
  }
  ++inflight_;
}

// Copies the next slice that fits in length and sets EOF once the whole request is sent. For
// example, a 15-byte request with length 16384 goes out in one call, which also ends the stream.
ssize_t Conn::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                       nghttp2_data_source* source, void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  auto* s = static_cast<Stream*>(source->ptr);
  const std::string& req = c->load_->request();
  size_t n = std::min(length, req.size() - s->sent);
  std::memcpy(buf, req.data() + s->sent, n);
  s->sent += n;
  if (s->sent == req.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Response headers and trailers both arrive as HEADERS frames, so grpc-status is found whether the
// server sends it in the trailers or in a trailers-only reply. Other frame types are ignored.
int Conn::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                   size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s =
      static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    s->http_status = std::atoi(std::string(v).c_str());
  } else if (n == "grpc-status") {
    long code = -1;
    // A grpc-status that is unparseable or above 1000000 becomes 1000000. Finish then counts it as
    // an other status and as an unwanted status.
    s->grpc_status =
        kms::bench::ParseLong(std::string(v), 0, 1000000, &code) ? static_cast<int>(code) : 1000000;
  } else if (n == "grpc-message") {
    s->grpc_message.assign(v);
  }
  return 0;
}

int Conn::OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                 size_t len, void*) {
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  // Appending stops once the body has passed 1 MiB. A flood of DATA then fails the length check in
  // ReplyChecker instead of growing memory without bound.
  if (s != nullptr && s->data.size() < 1024 * 1024) {
    s->data.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int Conn::OnClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                  void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  // After a Fail, the calls have already been counted as lost, so a late close neither finishes
  // them a second time nor starts replacements.
  if (s == nullptr || c->dead()) return 0;
  --c->inflight_;
  c->load_->Finish(s, error_code);
  // The replacement is submitted from inside nghttp2's own callback. Its frames are serialized at
  // the next Flush, which OnEvents arranges by marking the connection dirty.
  if (c->load_->submitting() && !c->dead()) c->SubmitCall();
  return 0;
}

// Classification, for example: HTTP 200 with grpc-status 5 when 0 is wanted counts once in
// statuses[5] and once in wrong_status. Only calls that end OK, with OK wanted, have their reply
// checked.
void Load::Finish(Stream* s, uint32_t error_code) {
  Clock::time_point end = Clock::now();
  Tally& t = tally_;
  if (error_code != NGHTTP2_NO_ERROR || s->http_status != 200 || s->grpc_status < 0) {
    t.Error(&t.no_status, "call ended without a gRPC status (HTTP " +
                              std::to_string(s->http_status) + ", HTTP/2 error " +
                              std::to_string(error_code) + ")");
  } else {
    if (s->grpc_status < kStatusCount) {
      ++t.statuses[s->grpc_status];
    } else {
      ++t.other_status;
    }
    if (s->grpc_status != o_.want_status) {
      t.Error(&t.wrong_status, "grpc-status " + std::to_string(s->grpc_status) + " \"" +
                                   s->grpc_message + "\", want " + std::to_string(o_.want_status));
    } else if (s->grpc_status == 0) {
      std::string bad = checker_.Check(s->data);
      if (!bad.empty()) t.Error(&t.bad_reply, bad);
    }
  }
  // A call that started during the warm-up but ends inside the interval is measured. One that ends
  // after the interval is not.
  if (measuring_) {
    ++t.window_calls;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - s->start).count();
    // Negative durations clamp to bucket 0, and anything from 99.999 ms up goes to the last
    // bucket.
    size_t bucket =
        std::min<size_t>(static_cast<size_t>(std::max<int64_t>(us, 0)), kLatencyBuckets - 1);
    ++t.latency_us[bucket];
  }
  free_.push_back(s);
}

// Errors and hang-ups are routed to DoRead, whose failing read reports them and fails the
// connection. Marking the connection dirty flushes whatever the input produced, such as SETTINGS
// acknowledgements, WINDOW_UPDATEs and replacement calls. It also retries a blocked write after
// EPOLLOUT.
void Conn::OnEvents(uint32_t events) {
  if (dead()) return;
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) DoRead();
  if (!dead()) load_->MarkDirty(this);
}

void Conn::DoRead() {
  uint8_t buf[64 * 1024];
  // At most 16 reads of 64 KiB per event, so one busy connection cannot starve the others. Epoll
  // is level-triggered, so leftover input raises the event again on the next wait.
  for (int rounds = 0; rounds < 16 && !dead(); ++rounds) {
    ssize_t n;
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ) return;
        // TLS sometimes has to write while reading. Arming EPOLLOUT makes the next writable event
        // call Flush, which runs SSL_write again.
        if (err == SSL_ERROR_WANT_WRITE) {
          SetWantWrite(true);
          return;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
          Fail("connection closed by the server");
        } else {
          // SSL_ERROR_SYSCALL typically means the peer reset the connection or closed it without a
          // TLS close notification.
          Fail("tls read: " + kms::crypto::TakeOpenSslError(err == SSL_ERROR_SYSCALL
                                                                ? "connection reset or closed"
                                                                : "failed"));
        }
        return;
      }
      n = r;
    } else {
      n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        Fail(std::string("read: ") + std::strerror(errno));
        return;
      }
      if (n == 0) {
        Fail("connection closed by the server");
        return;
      }
    }
    // The callbacks run inside this call, so calls finish and replacements are submitted here. A
    // Fail raised from inside leaves the session in place until Flush closes it.
    ssize_t used = nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n));
    if (used < 0) {
      Fail(std::string("http/2: ") + nghttp2_strerror(static_cast<int>(used)));
      return;
    }
  }
}

// A failed connection is closed here, outside any nghttp2 callback. Otherwise every pending frame
// of the session is gathered into out_ first and written in as few system calls as the socket
// allows.
void Conn::Flush() {
  dirty = false;
  if (dead()) {
    Close();
    return;
  }
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Fail(std::string("http/2: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  while (out_off_ < out_.size()) {
    const char* p = out_.data() + out_off_;
    size_t len = out_.size() - out_off_;
    if (ssl_ != nullptr) {
      // SSL_write takes an int, so the slice is capped at 1 GiB. Partial writes are enabled in
      // SetUp, and moving-buffer mode allows a retry from out_'s new address after appends have
      // reallocated it.
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(len, 1 << 30)));
      if (r <= 0) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_WRITE) {
          SetWantWrite(true);
          return;
        }
        // WANT_READ during a write is retried later: the next readable event runs OnEvents, which
        // marks the connection for another Flush.
        if (err == SSL_ERROR_WANT_READ) return;  // the next readable event retries
        Fail("tls write: " + kms::crypto::TakeOpenSslError("failed"));
        return;
      }
      out_off_ += static_cast<size_t>(r);
    } else {
      ssize_t r = send(fd_, p, len, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          SetWantWrite(true);
          return;
        }
        if (errno == EINTR) continue;
        Fail(std::string("write: ") + std::strerror(errno));
        return;
      }
      out_off_ += static_cast<size_t>(r);
    }
  }
  // Cleared only after a complete write, so out_ keeps its capacity and the steady state does not
  // reallocate it.
  out_.clear();
  out_off_ = 0;
  SetWantWrite(false);
  // nghttp2 wants neither to read nor to write once the session is over, for example after a
  // GOAWAY from the server. The connection is failed so that Run stops counting it as alive.
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    Fail("the server ended the session");
  }
}

void Conn::SetWantWrite(bool on) {
  if (want_write_ == on || dead()) return;
  want_write_ = on;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.ptr = this;
  epoll_ctl(load_->epfd(), EPOLL_CTL_MOD, fd_, &ev);
}

// Idempotent. The first call counts every call in flight as no_status plus one lost connection,
// records the reason if it is the run's first, and zeroes inflight_ so the totals in Run's loop
// drop at once.
void Conn::Fail(const std::string& why) {
  if (dead()) return;
  if (inflight_ > 0) {
    load_->Lost(inflight_, why + " with " + std::to_string(inflight_) + " calls in flight");
  } else {
    load_->Lost(0, why);
  }
  inflight_ = 0;
  failed_ = true;
  // The session may be inside a callback of its own: it is deleted at the next flush.
  load_->MarkDirty(this);
}

// Each handle is nulled after release, so running Close again from the destructor after Flush has
// closed the connection does nothing.
void Conn::Close() {
  if (session_ != nullptr) {
    nghttp2_session_del(session_);  // runs no callbacks: the calls were counted as lost
    session_ = nullptr;
  }
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Only numeric hosts and ports are resolved, and only the first result is used. Connecting and the
// TLS handshake are blocking here. The socket becomes non-blocking only after the handshake, for
// the epoll loop.
std::unique_ptr<Conn> Load::Dial() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(o_.host.c_str(), o_.port.c_str(), &hints, &res);
  if (gai != 0) {
    std::fprintf(stderr, "grpc_load: address %s: %s (a numeric address is needed)\n",
                 o_.host.c_str(), gai_strerror(gai));
    return nullptr;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  if (!IsLoopback(res->ai_addr)) {
    std::fprintf(stderr, "grpc_load: %s is not a loopback address; refusing to load it\n",
                 o_.host.c_str());
    return nullptr;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "grpc_load: socket: %s\n", std::strerror(errno));
    return nullptr;
  }
  // Connect and handshake block, but never for long: a server that does not answer ends the run.
  timeval tv{kHandshakeSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::fprintf(stderr, "grpc_load: connect %s:%s: %s\n", o_.host.c_str(), o_.port.c_str(),
                 std::strerror(errno));
    close(fd);
    return nullptr;
  }
  SSL* ssl = nullptr;
  if (ctx_ != nullptr) {
    ssl = SSL_new(ctx_);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
      std::fprintf(stderr, "grpc_load: tls: %s\n",
                   kms::crypto::TakeOpenSslError("cannot make a session").c_str());
      if (ssl != nullptr) SSL_free(ssl);
      close(fd);
      return nullptr;
    }
    in6_addr ip6;
    in_addr ip4;
    // An IP server name is checked against the certificate's IP addresses and sends no SNI. A host
    // name is sent as SNI and checked against the certificate's DNS names.
    bool is_ip = inet_pton(AF_INET, o_.server_name.c_str(), &ip4) == 1 ||
                 inet_pton(AF_INET6, o_.server_name.c_str(), &ip6) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), o_.server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, o_.server_name.c_str());
      SSL_set1_host(ssl, o_.server_name.c_str());
    }
    if (SSL_connect(ssl) != 1) {
      // The verification result explains a certificate rejection, which the OpenSSL error queue
      // alone often leaves vague.
      long verify = SSL_get_verify_result(ssl);
      std::string why = kms::crypto::TakeOpenSslError("handshake failed or timed out");
      if (verify != X509_V_OK)
        why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      std::fprintf(stderr, "grpc_load: tls handshake: %s\n", why.c_str());
      SSL_free(ssl);
      close(fd);
      return nullptr;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    // Without "h2" selected by ALPN the server would not be speaking HTTP/2, so the connection is
    // refused before any session starts.
    if (alpn_len != 2 || std::memcmp(alpn, "h2", 2) != 0) {
      std::fprintf(stderr, "grpc_load: the server did not select ALPN h2\n");
      SSL_free(ssl);
      close(fd);
      return nullptr;
    }
    // Every TLS connection overwrites this text, so the report shows the version and cipher of the
    // last connection dialed.
    tls_text_ = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<Conn>(this, fd, ssl);
}

bool Load::SetUp() {
  // SSL_write gets no MSG_NOSIGNAL flag, so a write to a closed peer would otherwise raise SIGPIPE
  // and kill the run.
  signal(SIGPIPE, SIG_IGN);
  if (o_.tls()) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    // TLS 1.2 is the floor. --tls12 also makes it the ceiling, so only TLS 1.2 is offered.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (o_.tls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(ctx_, o_.ca.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "grpc_load: read CA file %s: %s\n", o_.ca.c_str(),
                   kms::crypto::TakeOpenSslError("failed").c_str());
      return false;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx_, o_.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, o_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
      std::fprintf(stderr, "grpc_load: client key pair %s, %s: %s\n", o_.cert.c_str(),
                   o_.key.c_str(), kms::crypto::TakeOpenSslError("failed").c_str());
      return false;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  // Header strings live as long as the Load; the name/value arrays point into them.
  static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme",
                           kPath = ":path", kAuthority = ":authority",
                           kContentType = "content-type", kGrpc = "application/grpc", kTe = "te",
                           kTrailers = "trailers", kHttp = "http", kHttps = "https";
  // An IPv6 host is bracketed again for :authority. For example, "::1" and "8443" give
  // "[::1]:8443".
  authority_ =
      (o_.host.find(':') != std::string::npos ? "[" + o_.host + "]" : o_.host) + ":" + o_.port;
  nva_ = {MakeNv(kMethod, kPost),      MakeNv(kScheme, o_.tls() ? kHttps : kHttp),
          MakeNv(kPath, o_.path),      MakeNv(kAuthority, authority_),
          MakeNv(kContentType, kGrpc), MakeNv(kTe, kTrailers)};
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return false;
  // Every connection is dialed before any load starts. One failure aborts the whole run with
  // status 1.
  for (int i = 0; i < o_.conns; ++i) {
    std::unique_ptr<Conn> c = Dial();
    if (c == nullptr) return false;
    conns_.push_back(std::move(c));
  }
  return true;
}

// Timeline, for example with a 2 s warm-up and 10 s measured: the interval runs from 2 s to 12 s,
// and calls still in flight get until 22 s.
int Load::Run() {
  if (!SetUp()) return 1;
  Clock::time_point begin = Clock::now();
  auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  Clock::time_point window_start = begin + secs(o_.warmup);
  Clock::time_point window_end = window_start + secs(o_.seconds);
  Clock::time_point drain_end = window_end + std::chrono::seconds(kDrainSeconds);
  Clock::time_point measured_from{}, measured_to{};
  ProcSample cpu0, cpu1;
  double own0 = 0, own1 = 0;
  bool window_done = false;

  auto open_window = [&](Clock::time_point now) {
    measuring_ = true;
    measured_from = now;
    cpu0 = SampleProcess(o_.server_pid);
    own0 = OwnCpuSeconds();
  };
  auto close_window = [&](Clock::time_point now) {
    measuring_ = false;
    window_done = true;
    measured_to = now;
    cpu1 = SampleProcess(o_.server_pid);
    own1 = OwnCpuSeconds();
  };
  // With no warm-up, which includes every --calls run, the interval opens before the first
  // request, so every call counts.
  if (o_.warmup == 0) open_window(begin);
  for (auto& c : conns_) {
    // A session that cannot start is failed at once. It counts as a lost connection, and the other
    // connections run on.
    if (!c->Start()) c->Fail("cannot start the HTTP/2 session");
  }

  std::vector<epoll_event> events(64);
  std::vector<Conn*> batch;
  for (;;) {
    // A flush that fails marks its connection again (to close it): take the list first.
    while (!dirty_.empty()) {
      batch.swap(dirty_);
      for (Conn* c : batch) c->Flush();
      batch.clear();
    }
    Clock::time_point now = Clock::now();
    if (!measuring_ && !window_done && now >= window_start) open_window(now);
    // A timed run counts only calls that end inside the interval; a run of N calls counts all
    // N, so its interval closes when the last one ends (below).
    if (now >= window_end) {
      if (measuring_) close_window(now);
      submitting_ = false;
    }
    // In a --calls run, this clears the flag once the budget is used up. The loop then ends when
    // the last call finishes, and the interval is closed after the loop.
    if (!submitting()) submitting_ = false;
    int inflight = 0, alive = 0;
    for (auto& c : conns_) {
      inflight += c->inflight();
      alive += c->dead() ? 0 : 1;
    }
    // The run ends when every connection is dead, or when no more calls will be submitted and none
    // is in flight.
    if (alive == 0 || (!submitting_ && inflight == 0)) break;
    if (now >= drain_end) {
      Lost(inflight,
           std::to_string(inflight) + " calls unanswered " + std::to_string(kDrainSeconds) +
               " s after the end of the run",
           false);
      break;
    }
    // Wakes for the next deadline: the interval's start, its end, or the drain limit. The extra
    // millisecond avoids waking just before the deadline, and the 100 ms cap keeps the clock
    // checks regular.
    Clock::time_point next = !window_done ? (measuring_ ? window_end : window_start) : drain_end;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()),
                       static_cast<int>(std::clamp<int64_t>(wait_ms, 0, 100)));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "grpc_load: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    // The pointer stays valid: conns_ never drops a connection during the run, and a dead one only
    // has its resources released.
    for (int i = 0; i < n; ++i) static_cast<Conn*>(events[i].data.ptr)->OnEvents(events[i].events);
  }
  if (!window_done) close_window(Clock::now());
  double window = std::chrono::duration<double>(measured_to - measured_from).count();
  // -1 marks the server's CPU as unknown: no pid was given, or one of the two samples could not be
  // read.
  double server_cpu = (cpu0.ok && cpu1.ok) ? cpu1.cpu_seconds - cpu0.cpu_seconds : -1;
  Report(window, server_cpu, own1 - own0);
  // Success needs both zero errors of any kind and at least one call measured. A run that measured
  // nothing exits 1.
  return tally_.errors() == 0 && tally_.window_calls > 0 ? 0 : 1;
}

void Load::Report(double window, double server_cpu, double client_cpu) {
  const Tally& t = tally_;
  // For example, 50000 calls in 10.002 s gives 4999 calls/s.
  double rps = window > 0 ? static_cast<double>(t.window_calls) / window : 0;
  std::printf("grpc_load: %d connections x %d streams, %s, %s\n", o_.conns, o_.streams,
              tls_text_.c_str(), o_.path.c_str());
  std::printf("calls: %llu in %.3f s = %.0f calls/s (measured interval)\n",
              static_cast<unsigned long long>(t.window_calls), window, rps);
  std::string statuses;
  for (int i = 0; i < kStatusCount; ++i) {
    if (t.statuses[i] == 0) continue;
    statuses += std::string(statuses.empty() ? "" : ", ") +
                std::string(kms::rpc::StatusCodeName(i)) + " " + std::to_string(t.statuses[i]);
  }
  if (t.other_status != 0) statuses += ", other " + std::to_string(t.other_status);
  std::printf("statuses (whole run): %s\n", statuses.empty() ? "none" : statuses.c_str());
  std::printf(
      "errors: %llu (no status %llu, unwanted status %llu, bad reply %llu, lost connections "
      "%llu)%s%s\n",
      static_cast<unsigned long long>(t.errors()), static_cast<unsigned long long>(t.no_status),
      static_cast<unsigned long long>(t.wrong_status), static_cast<unsigned long long>(t.bad_reply),
      static_cast<unsigned long long>(t.lost_conns),
      t.first_error.empty() ? "" : "; first: ", t.first_error.c_str());
  double p50 = t.Percentile(50), p90 = t.Percentile(90), p99 = t.Percentile(99), mx = t.Max();
  std::printf("latency ms: p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n", p50, p90, p99, mx);
  // Client CPU as a share of the interval. For example, 7.5 s of CPU over a 10 s interval prints
  // 75 %.
  double client_pct = window > 0 ? 100.0 * client_cpu / window : 0;
  std::printf("client CPU: %.0f %% of one core\n", client_pct);
  double cpu_us = -1;
  long hwm = -1;
  if (o_.server_pid > 0) {
    hwm = ProcStatusKiB(o_.server_pid, "VmHWM");
    if (server_cpu >= 0 && t.window_calls > 0) {
      // Server CPU spread over the measured calls. For example, 3.2 s over 50000 calls is 64
      // us/call.
      cpu_us = server_cpu / static_cast<double>(t.window_calls) * 1e6;
      std::printf("server CPU: %.2f us/call (pid %ld, %.2f s over the measured interval)\n", cpu_us,
                  o_.server_pid, server_cpu);
    } else {
      std::printf("server CPU: unknown (pid %ld not readable)\n", o_.server_pid);
    }
    if (hwm >= 0) std::printf("server peak RSS: %.1f MiB\n", static_cast<double>(hwm) / 1024.0);
  }
  // One line of key=value pairs for scripts. server_cpu_us and server_hwm_kib print as -1 when
  // unknown.
  std::printf(
      "result calls=%llu seconds=%.3f rps=%.0f errors=%llu p50_ms=%.3f p99_ms=%.3f "
      "server_cpu_us=%.3f server_hwm_kib=%ld client_cpu_pct=%.0f\n",
      static_cast<unsigned long long>(t.window_calls), window, rps,
      static_cast<unsigned long long>(t.errors()), p50, p99, cpu_us, hwm, client_pct);
}

}  // namespace

int main(int argc, char** argv) {
  // Bad usage leaves from inside ParseArgs, through Usage. Otherwise Run's 0 or 1 becomes the exit
  // status.
  Load load(ParseArgs(argc, argv));
  return load.Run();
}
