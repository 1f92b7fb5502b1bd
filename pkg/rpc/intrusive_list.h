// A minimal intrusive doubly linked list: the links live in the elements, so adding and removing
// never allocates. An element joins a list through a `Hook<T>` member named in the list's type
// and can be in as many lists as it has hooks. Not thread-safe: one owner uses it.
#ifndef KMS_PKG_RPC_INTRUSIVE_LIST_H_
#define KMS_PKG_RPC_INTRUSIVE_LIST_H_

namespace kms::rpc::internal {

// The links of one list membership.
template <typename T>
struct Hook {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

// The list of the elements linked through their hook `H`, in insertion order. It owns nothing.
template <typename T, Hook<T> T::*H>
class IntrusiveList {
 public:
  T* front() const { return head_; }
  T* back() const { return tail_; }
  bool empty() const { return head_ == nullptr; }
  // The element after `item`, or null.
  static T* Next(T* item) { return (item->*H).next; }
  // The element before `item`, or null.
  static T* Prev(T* item) { return (item->*H).prev; }

  // Appends `item`, which must not be in this list yet.
  void PushBack(T* item) {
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

  // Unlinks `item`; does nothing when it is not linked.
  void Remove(T* item) {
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

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_INTRUSIVE_LIST_H_
