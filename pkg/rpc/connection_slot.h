// The event loop's side of one connection it owns: the connection, the host through which it
// talks to the loop (each event is passed on to the loop with this slot), and the loop's
// bookkeeping of it: what it is queued for this iteration, its place in the loop's lists and
// its age. The connection sees none of this.
//
// Owned by the loop; loop thread only.
#ifndef KMS_PKG_RPC_CONNECTION_SLOT_H_
#define KMS_PKG_RPC_CONNECTION_SLOT_H_

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>

#include "pkg/rpc/connection.h"
#include "pkg/rpc/connection_host.h"
#include "pkg/rpc/intrusive_list.h"

namespace kms::rpc::internal {

class EventLoop;

struct ConnectionSlot final : ConnectionHost {
  explicit ConnectionSlot(EventLoop* owner) : loop(owner) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  const ServerOptions& options() const override;
  const MethodTable& methods() const override;
  BufferBudget* budget() const override;
  CallPool& call_pool() override;
  LoopObserver* observer() const override;
  int epoll_fd() const override;
  std::span<uint8_t> read_buffer() override;
  void MarkDirty() override;
  void HandshakeDone() override;
  void RequestSeen() override;
  void Close() override;
  void ReadAgain() override;
  void WaitForBudget() override;
  void Watch(std::chrono::steady_clock::time_point deadline) override;

  EventLoop* const loop;
  std::unique_ptr<Connection> connection;

  bool dirty = false;              // queued for the end-of-iteration flush
  bool read_again_queued = false;  // queued to read what the transport holds
  bool waits_for_budget = false;   // queued to retry credit withheld for the shared budget
  bool watched = false;            // ticked for receive deadlines and shedding
  std::chrono::steady_clock::time_point handshake_deadline;
  std::list<std::unique_ptr<ConnectionSlot>>::iterator self_it;
  Hook<ConnectionSlot> handshake_link;  // in its handshake
  Hook<ConnectionSlot> fresh_link;      // past its preface, no request yet
  Hook<ConnectionSlot> used_link;       // made calls
  uint64_t accepted_turn = 0;           // the loop turn that accepted it
  // When it last progressed: accepted (in handshake), or its preface (past it, no request).
  std::chrono::steady_clock::time_point since;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_CONNECTION_SLOT_H_
