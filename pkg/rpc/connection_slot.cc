/*
 * Implements the host a connection talks through by forwarding each call to the owning loop:
 * settings come from the loop's shared state or its own accessors, and each event passes this slot
 * along.
 */
#include "pkg/rpc/connection_slot.h"

#include "pkg/rpc/event_loop.h"

namespace kms::rpc::internal {

// Options and methods dereference the loop's shared pointers; budget hands its pointer on
// unchanged.
const ServerOptions& ConnectionSlot::options() const { return *loop->shared().options; }
const MethodTable& ConnectionSlot::methods() const { return *loop->shared().methods; }
BufferBudget* ConnectionSlot::budget() const { return loop->shared().budget; }
CallPool& ConnectionSlot::call_pool() { return loop->call_pool(); }
LoopObserver* ConnectionSlot::observer() const { return loop->observer(); }
int ConnectionSlot::epoll_fd() const { return loop->epoll_fd(); }
std::span<uint8_t> ConnectionSlot::read_buffer() { return loop->read_buffer(); }
// Passing this slot lets the loop update the slot's own queue flags and list links.
void ConnectionSlot::MarkDirty() { loop->MarkDirty(this); }
void ConnectionSlot::HandshakeDone() { loop->HandshakeDone(this); }
void ConnectionSlot::RequestSeen() { loop->RequestSeen(this); }
void ConnectionSlot::Close() { loop->Close(this); }
void ConnectionSlot::ReadAgain() { loop->ReadAgain(this); }
void ConnectionSlot::WaitForBudget() { loop->WaitForBudget(this); }
void ConnectionSlot::Watch(std::chrono::steady_clock::time_point deadline) {
  loop->Watch(this, deadline);
}

}  // namespace kms::rpc::internal
