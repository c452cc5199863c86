// pcs/threads/message_queue.h
//
// A thread-safe table of ServiceMessages in arrival order, with a hash index
// of 1999 buckets for each of the first K fields. Messages are copied in and
// copied out: no pointer into the table ever leaves it. Callers keep field 0
// unique among the messages held. No operation waits for a message; the only
// waiting is for the table's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "pcs/common/byte_buffer.h"
#include "pcs/common/ptr_list.h"
#include "pcs/common/service_message.h"
#include "pcs/threads/read_write_lock.h"

namespace pcs {

class MessageQueue {
 public:
  static constexpr uint32_t kBucketCount = 1999;

  // The bucket of a key: b0*1 + b1*2 + ... in wrapping 32-bit arithmetic,
  // modulo 1999. An empty key is bucket 0.
  static uint32_t Bucket(const ByteBuffer& key);

  // A table indexing fields 0 to keyCount - 1. When memory or the lock could
  // not be had, Ready() answers 0 and every operation fails.
  explicit MessageQueue(uint32_t keyCount);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  int Ready() const { return ready_ ? 1 : 0; }

  // Stores a copy; 1, or 0 with the table unchanged when no copy could be made.
  int Insert(const ServiceMessage& message);
  // Stores the message itself, without a copy; 1, or 0 with the table
  // unchanged when memory ran out (the message is then gone, unless even
  // the first allocation failed).
  int Insert(ServiceMessage&& message);
  // Takes out the earliest message whose field i equals key and answers it;
  // the empty message when none matches or i is not indexed.
  ServiceMessage Remove(uint32_t i, const ByteBuffer& key);
  // A copy of the earliest message whose field i equals key, or the empty message.
  ServiceMessage Find(uint32_t i, const ByteBuffer& key);
  uint32_t Count();
  // Takes every message out, oldest first, into an array the caller owns;
  // the count, with no array when it is 0.
  uint32_t TakeAll(std::unique_ptr<ServiceMessage[]>* messages);
  // Takes the oldest message out and answers it; the empty message when the
  // table is empty. Needs no memory, so a drain by it cannot fail.
  ServiceMessage TakeOldest();

 private:
  struct Held;  // the table's copy of a message, with the nodes that list it

  Held* Search(uint32_t i, const ByteBuffer& key) const;
  // Lists a held message; 0, with it freed, when memory ran out for its
  // nodes. Takes the lock only to link it.
  int Store(Held* held);
  // Unlinks a held message everywhere, under the lock.
  void Detach(Held* held);
  // Frees a detached message and hands its content over; needs no lock.
  static ServiceMessage Release(Held* held);

  const uint32_t keyCount_;
  uint32_t messageCount_ = 0;
  PtrList** index_ = nullptr;  // keyCount_ arrays of kBucketCount buckets
  PtrList* order_ = nullptr;
  ReadWriteLock lock_;
  bool ready_ = false;
};

}  // namespace pcs
