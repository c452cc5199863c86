// pcs/threads/work_item.h
//
// The work item an MService keeps for every request whose worker has not
// finished: a ServiceMessage of 5 fields, written and read only through the
// names below. The worker's id, the sender's id and the request code are
// numbers (4 bytes each), the argument list's address is pointer-sized, and
// the number of the sender's request (ThreadLib::PendingRequest, 4 bytes)
// keys every answer made on the handler's behalf to that one request. The
// first four fields are indexed; the worker's id is the key by which a worker
// finds and removes its item.
#pragma once

#include <cstdint>

#include "pcs/common/byte_buffer.h"
#include "pcs/common/service_message.h"

namespace pcs {

struct WorkItem {
  static constexpr uint32_t kFields = 5;
  static constexpr uint32_t kIndexedFields = 4;
  static constexpr uint32_t kWorker = 0;
  static constexpr uint32_t kSender = 1;
  static constexpr uint32_t kCode = 2;
  static constexpr uint32_t kArgs = 3;
  static constexpr uint32_t kRequestNumber = 4;

  // Fills an item of kFields fields, in field order: 1 only when every field
  // holds its value; an item that lost one would send its worker to nobody,
  // or to another sender.
  static int Fill(ServiceMessage* item, uint32_t worker, uint32_t sender, int32_t code,
                  const uintptr_t* args, uint32_t requestNumber) {
    return item->SetNumber(kWorker, worker) && item->SetNumber(kSender, sender) &&
                   item->SetNumber(kCode, static_cast<uint32_t>(code)) &&
                   item->SetPointer(kArgs, args) && item->SetNumber(kRequestNumber, requestNumber)
               ? 1
               : 0;
  }
  static int SetWorker(ServiceMessage* item, uint32_t worker) {
    return item->SetNumber(kWorker, worker);
  }

  // The fields read back; a missing field reads 0 (null for the address).
  static uint32_t Worker(const ServiceMessage& item) { return item.GetNumber(kWorker); }
  static uint32_t Sender(const ServiceMessage& item) { return item.GetNumber(kSender); }
  static int32_t Code(const ServiceMessage& item) {
    return static_cast<int32_t>(item.GetNumber(kCode));
  }
  static const uintptr_t* Args(const ServiceMessage& item) {
    return static_cast<const uintptr_t*>(item.GetPointer(kArgs));
  }
  static uint32_t RequestNumber(const ServiceMessage& item) {
    return item.GetNumber(kRequestNumber);
  }
  // The worker's id as its field, in place (null when missing): a key that
  // needs no copy.
  static const ByteBuffer* WorkerKey(const ServiceMessage& item) { return item.PeekField(kWorker); }
};

}  // namespace pcs
