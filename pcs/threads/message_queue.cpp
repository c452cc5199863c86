#include "pcs/threads/message_queue.h"

#include <algorithm>
#include <cstring>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

const ByteBuffer kEmptyKey;

// A field that a short message lacks reads as the empty key.
const ByteBuffer& KeyOf(const ServiceMessage& message, uint32_t i) {
  const ByteBuffer* field = message.PeekField(i);
  return field != nullptr ? *field : kEmptyKey;
}

class ReadGuard {
 public:
  explicit ReadGuard(ReadWriteLock& lock) : lock_(lock) { lock_.ReadLock(); }
  ~ReadGuard() { lock_.ReadUnlock(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  ReadWriteLock& lock_;
};

class WriteGuard {
 public:
  explicit WriteGuard(ReadWriteLock& lock) : lock_(lock) { lock_.WriteLock(); }
  ~WriteGuard() { lock_.WriteUnlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  ReadWriteLock& lock_;
};

}  // namespace

uint32_t MessageQueue::Bucket(const ByteBuffer& key) {
  uint32_t h = 0;
  const uint8_t* bytes = key.Data();
  for (uint32_t j = 0; j < key.Length(); ++j) h += static_cast<uint32_t>(bytes[j]) * (j + 1);
  return h % kBucketCount;
}

// A message's bucket nodes and its order node are its Held's own, made with
// it, and each points back to it, so that taking a message out unlinks each of
// them directly instead of walking the lists for it. Under the table's lock a
// message is only linked and unlinked, which needs no memory; it is made
// before the lock is taken and freed after it is given back.
//
// The first bytes of the first indexed fields are kept beside the message, so
// that walking a bucket compares keys without reaching into every message's
// field buffers.
struct MessageQueue::Held {
  static constexpr uint32_t kInlineNodes = 4;

  struct KeyPrefix {
    uint32_t length = 0;
    uint64_t bytes = 0;  // the first up to 8 bytes, the rest zero
  };

  ServiceMessage message;
  PtrListNode orderNode{};
  PtrListNode inlineNodes[kInlineNodes] = {};
  PtrListNode* bucketNodes = inlineNodes;  // one for each indexed field
  KeyPrefix prefixes[kInlineNodes];

  explicit Held(const ServiceMessage& m) : message(m) { KeepPrefixes(); }
  explicit Held(ServiceMessage&& m) : message(static_cast<ServiceMessage&&>(m)) { KeepPrefixes(); }

  void KeepPrefixes() {
    for (uint32_t i = 0; i < kInlineNodes; ++i) prefixes[i] = PrefixOf(KeyOf(message, i));
  }

  static KeyPrefix PrefixOf(const ByteBuffer& key) {
    KeyPrefix prefix;
    prefix.length = key.Length();
    if (key.Length() > 0)
      std::memcpy(&prefix.bytes, key.Data(), std::min<uint32_t>(key.Length(), 8));
    return prefix;
  }

  // Field i equals the key: decided by the prefix alone for keys of up to 8 bytes.
  bool Matches(uint32_t i, const ByteBuffer& key, const KeyPrefix& wanted) const {
    if (i >= kInlineNodes) return KeyOf(message, i).Equals(key) != 0;
    if (prefixes[i].length != wanted.length || prefixes[i].bytes != wanted.bytes) return false;
    return wanted.length <= 8 || KeyOf(message, i).Equals(key) != 0;
  }

  // A node for every indexed field, beyond those kept in place when there
  // are more; false when memory ran out for them.
  bool MakeNodes(uint32_t keyCount) {
    if (keyCount > kInlineNodes) {
      bucketNodes = NewArray<PtrListNode>(keyCount);
      if (bucketNodes == nullptr) {
        bucketNodes = inlineNodes;
        return false;
      }
    }
    for (uint32_t i = 0; i < keyCount; ++i) bucketNodes[i].payload = this;
    orderNode.payload = this;
    return true;
  }

  ~Held() {
    if (bucketNodes != inlineNodes) delete[] bucketNodes;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

MessageQueue::MessageQueue(uint32_t keyCount) : keyCount_(keyCount) {
  if (!lock_.Created()) return;
  if (keyCount_ > 0) {
    index_ = NewArray<PtrList*>(keyCount_);
    if (index_ == nullptr) return;
    for (uint32_t i = 0; i < keyCount_; ++i) {
      index_[i] = NewArray<PtrList>(kBucketCount);
      if (index_[i] == nullptr) return;
    }
  }
  order_ = NewObject<PtrList>();
  ready_ = order_ != nullptr;
}

MessageQueue::~MessageQueue() {
  // The nodes are the messages' own: every message leaves the lists before
  // the lists go. Only a table that was built holds any.
  while (ready_ && order_->First() != nullptr) {
    auto* held = static_cast<Held*>(order_->First()->payload);
    Detach(held);
    delete held;
  }
  if (index_ != nullptr) {
    for (uint32_t i = 0; i < keyCount_; ++i) delete[] index_[i];
    delete[] index_;
  }
  delete order_;
}

MessageQueue::Held* MessageQueue::Search(uint32_t i, const ByteBuffer& key) const {
  const Held::KeyPrefix wanted = Held::PrefixOf(key);
  for (PtrListNode* node = index_[i][Bucket(key)].First(); node != nullptr; node = node->next) {
    auto* held = static_cast<Held*>(node->payload);
    if (held->Matches(i, key, wanted)) return held;
  }
  return nullptr;
}

void MessageQueue::Detach(Held* held) {
  // The fields still name the buckets here; the message moves out only later.
  for (uint32_t j = 0; j < keyCount_; ++j) {
    index_[j][Bucket(KeyOf(held->message, j))].Detach(&held->bucketNodes[j]);
  }
  order_->Detach(&held->orderNode);
  --messageCount_;
}

ServiceMessage MessageQueue::Release(Held* held) {
  ServiceMessage message(static_cast<ServiceMessage&&>(held->message));
  delete held;
  return message;
}

int MessageQueue::Insert(const ServiceMessage& message) {
  if (!ready_) return 0;
  Held* held = NewObject<Held>(message);
  // A copy that lost its fields would be stored as the empty message under
  // bucket 0 while the caller is told it was stored.
  if (held != nullptr && held->message.FieldCount() != message.FieldCount()) {
    delete held;
    return 0;
  }
  return Store(held);
}

int MessageQueue::Insert(ServiceMessage&& message) {
  if (!ready_) return 0;
  return Store(NewObject<Held>(static_cast<ServiceMessage&&>(message)));
}

int MessageQueue::Store(Held* held) {
  if (held == nullptr) return 0;
  // A message missing from one bucket could never be found or removed by
  // that field: every node is made before any is linked.
  if (!held->MakeNodes(keyCount_)) {
    delete held;
    return 0;
  }
  WriteGuard guard(lock_);
  for (uint32_t i = 0; i < keyCount_; ++i) {
    index_[i][Bucket(KeyOf(held->message, i))].Link(&held->bucketNodes[i]);
  }
  order_->Link(&held->orderNode);
  ++messageCount_;
  return 1;
}

ServiceMessage MessageQueue::Remove(uint32_t i, const ByteBuffer& key) {
  if (i >= keyCount_ || !ready_) return ServiceMessage();
  Held* match = nullptr;
  {
    WriteGuard guard(lock_);
    match = Search(i, key);
    if (match == nullptr) return ServiceMessage();
    Detach(match);
  }
  return Release(match);
}

ServiceMessage MessageQueue::Find(uint32_t i, const ByteBuffer& key) {
  if (i >= keyCount_ || !ready_) return ServiceMessage();
  ReadGuard guard(lock_);
  const Held* match = Search(i, key);
  return match != nullptr ? ServiceMessage(match->message) : ServiceMessage();
}

uint32_t MessageQueue::Count() {
  if (!ready_) return 0;
  ReadGuard guard(lock_);
  return messageCount_;
}

uint32_t MessageQueue::TakeAll(std::unique_ptr<ServiceMessage[]>* messages) {
  messages->reset();
  if (!ready_) return 0;
  WriteGuard guard(lock_);
  const uint32_t m = messageCount_;
  if (m == 0) return 0;
  // Without the result array the messages stay where they are: nothing is lost.
  std::unique_ptr<ServiceMessage[]> taken(NewArray<ServiceMessage>(m));
  if (!taken) return 0;
  uint32_t moved = 0;
  while (PtrListNode* oldest = order_->First()) {
    auto* held = static_cast<Held*>(oldest->payload);
    Detach(held);
    taken[moved++] = Release(held);
  }
  *messages = std::move(taken);
  return moved;
}

ServiceMessage MessageQueue::TakeOldest() {
  if (!ready_) return ServiceMessage();
  Held* held = nullptr;
  {
    WriteGuard guard(lock_);
    PtrListNode* oldest = order_->First();
    if (oldest == nullptr) return ServiceMessage();
    held = static_cast<Held*>(oldest->payload);
    Detach(held);
  }
  return Release(held);
}

}  // namespace pcs
