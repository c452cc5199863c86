// pcs/wire/callback_record.h
//
// How the library fills a callback record, so that each reason code and the
// variant it chooses are paired in one place. Each maker zero-fills the whole
// record (the common fields and the room of the largest variant, so that
// fields a variant does not name read 0), sets nReason and pUserData, and
// hands back the variant of its reason to be filled.
#pragma once

#include <cstring>

#include "pcs/pcs_client.h"

namespace pcs {

struct CallbackRecord {
  static PCS_FAILUREFIELDS& Failure(PCS_CALLBACKSTRUCT* record, void* userData) {
    Open(record, PCS_REASON_FAILURE, userData);
    return record->failure;
  }
  static PCS_PROGRESSFIELDS& Progress(PCS_CALLBACKSTRUCT* record, void* userData) {
    Open(record, PCS_REASON_PROGRESS, userData);
    return record->progress;
  }
  static PCS_REPLYFIELDS& Reply(PCS_CALLBACKSTRUCT* record, void* userData) {
    Open(record, PCS_REASON_REPLY, userData);
    return record->reply;
  }
  static PCS_LINKFIELDS& Link(PCS_CALLBACKSTRUCT* record, void* userData) {
    Open(record, PCS_REASON_LINK, userData);
    return record->link;
  }
  static PCS_PROXYAUTHFIELDS& ProxyAuth(PCS_CALLBACKSTRUCT* record, void* userData) {
    Open(record, PCS_REASON_PROXYAUTH, userData);
    return record->proxyAuth;
  }

 private:
  static void Open(PCS_CALLBACKSTRUCT* record, int32_t reason, void* userData) {
    std::memset(record, 0, sizeof *record);
    record->nReason = reason;
    record->pUserData = userData;
  }
};

}  // namespace pcs
