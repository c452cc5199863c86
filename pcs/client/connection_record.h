// pcs/client/connection_record.h
//
// NetOutboundService's record of one registered worker, a ServiceMessage of 3
// fields written and read only through the names below: the worker's thread
// id (4 bytes; the key by which the record is found and removed), and the
// addresses of its SocketConnection and of its cancel signal (pointer-sized),
// which the record owns: whoever takes the record out releases them.
#pragma once

#include <cstdint>

#include "pcs/common/service_message.h"
#include "pcs/threads/semaphore.h"
#include "pcs/wire/socket_connection.h"

namespace pcs {

struct ConnectionRecord {
  static constexpr uint32_t kFields = 3;
  static constexpr uint32_t kWorker = 0;
  static constexpr uint32_t kConnection = 1;
  static constexpr uint32_t kCancelSignal = 2;

  // Fills a record of kFields fields, in field order: 1 only when every field
  // holds its value.
  static int Fill(ServiceMessage* record, uint32_t worker, SocketConnection* connection,
                  Semaphore* cancel) {
    return record->SetNumber(kWorker, worker) && record->SetPointer(kConnection, connection) &&
                   record->SetPointer(kCancelSignal, cancel)
               ? 1
               : 0;
  }

  // The fields read back; a missing field reads 0 or null.
  static uint32_t Worker(const ServiceMessage& record) { return record.GetNumber(kWorker); }
  static SocketConnection* Connection(const ServiceMessage& record) {
    return static_cast<SocketConnection*>(record.GetPointer(kConnection));
  }
  static Semaphore* CancelSignal(const ServiceMessage& record) {
    return static_cast<Semaphore*>(record.GetPointer(kCancelSignal));
  }
};

}  // namespace pcs
