// The server's event loop and the connections it owns: one epoll instance per loop thread;
// each accepted connection (socket, optional TLS session, HTTP/2 session, its calls) belongs to
// the loop that accepted it and is touched by that thread only. Loops share only read-only data
// (options, method table, TLS context) and the listening socket, which each loop polls with
// EPOLLEXCLUSIVE so one idle loop wakes per new connection.
//
// Output is batched: callbacks only queue frames in the HTTP/2 session and mark the connection
// dirty; once per loop iteration every dirty connection serializes what is queued into one buffer
// and writes it with one system call.
#ifndef KMS_PKG_RPC_EVENT_LOOP_H_
#define KMS_PKG_RPC_EVENT_LOOP_H_

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/server.h"

namespace kms::rpc::internal {

class Connection;
class EventLoop;

// A minimal intrusive doubly linked list; T has `Hook<T> hook_member`.
template <typename T>
struct Hook {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <typename T, Hook<T> T::*H>
class IntrusiveList {
 public:
  T* front() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  static T* next(T* item) { return (item->*H).next; }
  void push_back(T* item) {
    Hook<T>& h = item->*H;
    h.prev = tail_;
    h.next = nullptr;
    h.linked = true;
    if (tail_ != nullptr) {
      (tail_->*H).next = item;
    } else {
      head_ = item;
    }
    tail_ = item;
  }
  void remove(T* item) {
    Hook<T>& h = item->*H;
    if (!h.linked) return;
    if (h.prev != nullptr) {
      (h.prev->*H).next = h.next;
    } else {
      head_ = h.next;
    }
    if (h.next != nullptr) {
      (h.next->*H).prev = h.prev;
    } else {
      tail_ = h.prev;
    }
    h = Hook<T>{};
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

// One unary call (one HTTP/2 stream). Pooled by the loop and reused.
struct Call {
  enum class Phase { kHeaders, kBody, kAnswered };

  void Reset();

  int32_t stream_id = 0;
  Phase phase = Phase::kHeaders;
  // Request headers as they arrive.
  const Method* method = nullptr;
  uint32_t header_bytes = 0;
  bool headers_too_large = false;
  bool post = false;
  bool te_seen = false;
  bool te_trailers = false;
  bool content_type_ok = false;
  std::string content_type;  // kept only when it is not acceptable, for the error text
  std::string bad_path;      // kept only when nothing serves it, for the error text
  bool path_seen = false;
  std::string encoding;  // grpc-encoding, when sent
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Request message framing.
  uint8_t prefix[5] = {};
  uint8_t prefix_have = 0;
  bool in_message = false;
  uint32_t need = 0;  // message bytes still to come
  int messages = 0;   // complete messages received
  std::string body;   // the message bytes
  size_t held = 0;    // bytes counted against the connection's buffer budget
  size_t owed = 0;    // stream window credit withheld while the budget is exhausted
  // The serialized response (prefix + message) and how much the session has taken.
  std::string response;
  size_t response_off = 0;
  // Answered before the client finished sending: reset the stream once the reply is out.
  bool reset_after_reply = false;

  Hook<Call> live;       // every call of the connection
  Hook<Call> receiving;  // calls still receiving their request, oldest first
};

// What every loop of one server reads: never written while serving.
struct LoopShared {
  const ServerOptions* options = nullptr;
  const MethodTable* methods = nullptr;
  int listen_fd = -1;
  std::string listen_addr;
  // Called (from the failing loop's thread) when accepting fails for good.
  std::function<void(absl::Status)> on_fatal;
};

class EventLoop {
 public:
  // Creates the loop's epoll instance, wake-up event and timer.
  static absl::StatusOr<std::unique_ptr<EventLoop>> Create(const LoopShared* shared);
  // Closes every connection the loop still owns.
  ~EventLoop();

  // Serves until Stop or until accepting fails for good (reported through on_fatal).
  void Run();
  // Makes Run return soon. Safe from any thread.
  void Stop();

  // ---- For the loop's connections (loop thread only).
  const LoopShared& shared() const { return *shared_; }
  uint8_t* read_buffer() { return read_buffer_.data(); }
  size_t read_buffer_size() const { return read_buffer_.size(); }
  // Queues `c` for the end-of-iteration flush.
  void MarkDirty(Connection* c);
  // The connection finished its handshake and preface: its timeout no longer applies.
  void HandshakeDone(Connection* c);
  // Closes `c` now and frees it at the end of the iteration.
  void Close(Connection* c);
  // Has `c` read again this iteration: TLS holds data epoll does not report.
  void ReadAgain(Connection* c);
  // A cleared call, reused when one is free.
  std::unique_ptr<Call> NewCall();
  // Takes a finished call back for reuse.
  void FreeCall(std::unique_ptr<Call> call);
  // Writes a message to the error log option, if set.
  void Log(std::string_view message) const;
  int epoll_fd() const { return epfd_; }

 private:
  explicit EventLoop(const LoopShared* shared);
  void Accept();
  void OnTimer();
  void UpdateTimer();
  void AddListener();

  const LoopShared* shared_;
  int epfd_ = -1;
  int wakefd_ = -1;
  int timerfd_ = -1;
  std::atomic<bool> stop_{false};
  bool fatal_ = false;
  std::vector<uint8_t> read_buffer_;

  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> graveyard_;
  std::vector<Connection*> dirty_;
  std::vector<Connection*> read_again_;
  std::vector<std::unique_ptr<Call>> free_calls_;
  // Connections still in handshake, oldest first (they all have the same timeout).
  std::list<Connection*> handshaking_;

  bool listening_ = false;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point backoff_until_{};
  std::chrono::steady_clock::time_point timer_armed_for_{};
};

// Accept back-off after running out of descriptors or memory: 5 ms, doubling, capped at 1 s.


// One client connection. Owned by its loop; all methods run on the loop thread.
class Connection {
 public:
  // Takes ownership of the connected socket `fd`; `tls` is null for plain HTTP/2.
  Connection(EventLoop* loop, int fd, SSL_CTX* tls);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the socket with the loop and, without TLS, starts the HTTP/2 session.
  bool Start();
  // Handles readiness reported by epoll.
  void OnEvents(uint32_t events);
  // Reads what TLS has buffered beyond what epoll reports.
  void ReadPending() { DoRead(); }
  // Serializes queued frames and writes them; closes the connection when it is finished.
  void Flush();
  // Frees the calls and sessions and closes the socket (the loop calls this when closing).
  void Shutdown();

  bool dead() const { return dead_; }

  // Loop bookkeeping.
  bool dirty = false;
  bool read_again = false;
  std::chrono::steady_clock::time_point handshake_deadline;
  std::list<Connection*>::iterator handshake_it;
  bool in_handshake_list = false;
  std::list<std::unique_ptr<Connection>>::iterator self_it;

 private:
  struct SessionSetup {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
  };
  static const SessionSetup& Setup();

  bool StartSession();
  void DoHandshake();
  void DoRead();
  bool Feed(const uint8_t* data, size_t len);
  // Sets the epoll interest: reading normally, writing while output is blocked.
  void SetInterest(bool want_write);

  // Request handling.
  void OnRequestHeaders(Call* call, bool end_stream);
  void OnData(Call* call, const uint8_t* data, size_t len);
  void OnRequestEnd(Call* call);
  absl::Status Invoke(Call* call);
  void Respond(Call* call, const absl::Status& status, std::string_view http_status,
               bool accept_identity);
  void EndEarly(Call* call, const absl::Status& status, bool request_ended,
                std::string_view http_status = "200", bool accept_identity = false);
  void Release(Call* call);
  void StopReceiving(Call* call);
  void GrantCredit();
  void DestroyCall(Call* call);

  static int OnBeginFrameCb(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int OnBeginHeadersCb(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeaderCb(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                        const uint8_t*, size_t, uint8_t, void*);
  static int OnFrameRecvCb(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunkCb(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamCloseCb(nghttp2_session*, int32_t, uint32_t, void*);
  static int OnFrameSendCb(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t ReadResponseCb(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                                nghttp2_data_source*, void*);

  EventLoop* loop_;
  int fd_;
  bool tls_ = false;
  SSL* ssl_ = nullptr;
  bool handshaking_ = false;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false;
  bool write_blocked_ = false;
  bool read_wants_write_ = false;
  bool preface_done_ = false;
  bool data_ends_stream_ = false;  // the DATA frame being received carries END_STREAM
  Call* current_ = nullptr;        // the call whose request headers are being received
  std::string out_;
  size_t out_off_ = 0;
  size_t buffered_ = 0;  // request bytes held by this connection's calls
  size_t stalled_ = 0;   // calls with withheld credit
  IntrusiveList<Call, &Call::live> calls_;
  IntrusiveList<Call, &Call::receiving> receiving_;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_EVENT_LOOP_H_
