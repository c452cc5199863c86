#include "pcs/wire/exchange.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pcs/common/byte_buffer.h"
#include "pcs/env/system_info.h"
#include "pcs/platform/thread.h"
#include "pcs/wire/callback_record.h"
#include "pcs/wire/exchange_stage.h"
#include "pcs/wire/host_callback.h"
#include "pcs/wire/http_request.h"
#include "pcs/wire/spool_file.h"
#include "pcs/wire/tagged_data.h"

namespace pcs {
namespace {

// The disk of a spool file is reserved just ahead of the bytes that arrive,
// in steps of at least this many bytes, so that a length that is only
// promised costs no disk, and a full disk still fails a receive before the
// socket writes where no space is.
constexpr uint32_t kSpoolReserveStep = uint32_t{1} << 20;

// Where the body goes: a zeroed buffer, or the mapped view of a spool file.
// Whatever it made is released exactly once, by Release or at the latest by
// the destructor, on every way out of the exchange, a thread that is ended
// anywhere in it included.
class BodyArea {
 public:
  BodyArea() = default;
  ~BodyArea() {
    // The clean-up must not be cut short by an end of the thread, or the
    // spool file would stay behind.
    platform::ThreadEndDeferral deferral;
    Release();
  }
  BodyArea(const BodyArea&) = delete;
  BodyArea& operator=(const BodyArea&) = delete;

  int InMemory(uint32_t length) {
    if (!memory_.SetSize(length)) return 0;
    data_ = memory_.Data();
    return 1;
  }

  // A body short enough for what is left of the head reader's area is
  // received there, beside the head: no memory of its own.
  void InPlace(uint8_t* data) { data_ = data; }

  int InSpoolFile(uint32_t length, const ByteString& folder, uint32_t threadId) {
    char base[kSpoolNameArea];
    const int baseLength = std::snprintf(base, sizeof base, "%stmp%" PRIu32,
                                         folder.Length() > 0 ? folder.Text() : "", threadId);
    // Every name tried must fit whole; a cut name could be another file's.
    const int longest = baseLength + std::snprintf(nullptr, 0, "_%" PRId32, kSpoolNameAlternatives);
    if (baseLength < 0 || longest >= static_cast<int>(kSpoolNameArea)) return 0;

    // Known as made the moment it is, so that whatever ends the exchange
    // from here on deletes it.
    created_ = CreateSpoolFile(base) != 0;
    if (created_) std::memcpy(name_, base, static_cast<size_t>(baseLength) + 1);
    for (int32_t n = 1; !created_ && n <= kSpoolNameAlternatives; ++n) {
      const int nameLength = std::snprintf(name_, sizeof name_, "%s_%" PRId32, base, n);
      created_ = nameLength > 0 && nameLength <= longest && CreateSpoolFile(name_);
    }
    if (!created_) return 0;

    uint32_t size = 0;
    if (!SetSparseFileLength(name_, length) || !MapFile(name_, &file_, &mapping_, &view_, &size) ||
        size != length) {
      Release();
      return 0;
    }
    // From here on the file goes with its handles, even when the process
    // ends without a word; the name needs deleting only when it stayed.
    if (RemoveSpoolName(name_, file_)) created_ = false;
    data_ = view_;
    length_ = length;
    // A disk that is full already fails the exchange before any body byte.
    if (!ReserveAhead(0)) {
      Release();
      return 0;
    }
    return 1;
  }

  // How many bytes from `received` on the socket may write now: all of the
  // rest in memory; in a spool file what is reserved, more being reserved
  // when it has all been written. `lastCount`, what the last receive brought,
  // tells how much the next one may bring. 0 when no more can be reserved.
  uint32_t Room(uint32_t received, uint32_t length, uint32_t lastCount) {
    if (view_ == nullptr) return length - received;
    if (reserved_ <= received && !ReserveAhead(lastCount)) return 0;
    return reserved_ - received;
  }

  // Unmaps and deletes the spool file, or frees the buffer. Everything is
  // forgotten before it is released, so that a second Release (the
  // destructor's, after a release that an end of the thread cut short) finds
  // nothing to release again.
  void Release() {
    data_ = nullptr;
    length_ = 0;
    reserved_ = 0;
    uint8_t* view = std::exchange(view_, nullptr);
    platform::FileHandle file = std::exchange(file_, nullptr);
    platform::MappingHandle mapping = std::exchange(mapping_, nullptr);
    if (view != nullptr) UnmapFile(file, mapping, view);
    if (std::exchange(created_, false)) DeleteSpoolFile(name_);
    memory_.SetSize(0);
  }

  uint8_t* Data() const { return data_; }

 private:
  // Reserves the next step of the spool file, at least as much as twice the
  // last receive brought, so that a fast sender is never held to small steps.
  bool ReserveAhead(uint32_t lastCount) {
    const uint64_t step = std::max<uint64_t>(kSpoolReserveStep, uint64_t{lastCount} * 2);
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(step, length_ - reserved_));
    if (size == 0 || !ReserveSpoolSpace(file_, reserved_, size)) return false;
    reserved_ += size;
    return true;
  }

  ByteBuffer memory_;
  uint8_t* data_ = nullptr;
  char name_[kSpoolNameArea] = {};
  bool created_ = false;
  platform::FileHandle file_ = nullptr;
  platform::MappingHandle mapping_ = nullptr;
  uint8_t* view_ = nullptr;
  uint32_t length_ = 0;    // of the spool file
  uint32_t reserved_ = 0;  // of it, the bytes from the start whose disk is reserved
};

// Receives the body into `body` until its `length` bytes are there, never
// more; the first `received` of them came with the head. Each receive asks
// for all that is still missing and may be written. Progress goes to the
// callback, for the bytes that came with the head and after every receive,
// only for STATUS_OK.
int ReceiveBody(SocketConnection& connection, BodyArea& body, uint32_t length, uint32_t received,
                ExchangeStatus status, const CPCSRequest& request, int32_t byteLimitMs) {
  PCS_CALLBACKSTRUCT record;
  uint8_t* const area = body.Data();
  const auto report = [&] {
    if (status != STATUS_OK || request.pfnCallback == nullptr) return;
    // Filled anew for every call: what a callback writes into the record must
    // not steer where the next bytes go. pData is a whole pointer, not a
    // 32-bit word.
    PCS_PROGRESSFIELDS& progress = CallbackRecord::Progress(&record, request.pUserData);
    progress.nResult = 0;
    progress.nPhase = 1;
    progress.pData = area;
    progress.nDone = received;
    progress.nTotal = length;
    CallHost(request.pfnCallback, &record);
  };
  if (received > 0) report();
  uint32_t count = received;
  while (received < length) {
    const uint32_t room = body.Room(received, length, count);
    if (room == 0) return 0;
    ReachStage(ExchangeStage::kReceiving);
    const int32_t got = connection.ReceiveWithin(area + received, room, byteLimitMs);
    if (got <= 0) return 0;
    count = static_cast<uint32_t>(got);
    received += count;
    report();
  }
  return 1;
}

void DeliverReply(const CPCSRequest& request, uint8_t* body, uint32_t length) {
  if (request.pfnCallback == nullptr) return;
  PCS_CALLBACKSTRUCT record;
  PCS_REPLYFIELDS& reply = CallbackRecord::Reply(&record, request.pUserData);
  reply.nResult = 0;
  reply.pData = length > 0 ? body : nullptr;
  reply.nDataLen = length;
  CallHost(request.pfnCallback, &record);
}

// The body's field names, as the server looks them up.
constexpr char kProxyField[] = "PCS_IsBehindProxy";
constexpr char kServiceField[] = "PCS_ServiceName";
constexpr char kDataField[] = "PCS_ServiceData";

// Sends the request whole, in one write and without a time limit: the
// request line and the fixed headers, the Proxy-Authorization line (with its
// CR LF; empty for none), the empty line and the body's three fields. Each
// byte is written once, into an area on the stack; the service name and the
// service data go out from the request itself. 0 before anything is sent
// when the request cannot be composed (a request line that does not fit, a
// body beyond a signed 32-bit length, data missing for its length), or when
// a send failed.
int SendRequestOf(SocketConnection& connection, int32_t behindProxy,
                  const ByteString& authorizationLine, const CPCSRequest& request) {
  const bool proxied = behindProxy != 0;
  const char* proxyValue = proxied ? "YES" : "NO";
  const uint32_t proxyLength = proxied ? 3 : 2;
  const char* service = request.pszServiceName != nullptr ? request.pszServiceName : "";
  const size_t serviceLength = std::strlen(service);
  if (request.pData == nullptr && request.nDataLen > 0) return 0;
  constexpr uint32_t kServiceNameLength = sizeof kServiceField - 1;
  constexpr uint32_t kDataNameLength = sizeof kDataField - 1;
  constexpr uint32_t kProxyNameLength = sizeof kProxyField - 1;
  // Content-Length is written as a signed 32-bit number.
  const uint64_t bodySize = uint64_t{TaggedFieldHeadSize(kProxyNameLength)} + proxyLength +
                            TaggedFieldHeadSize(kServiceNameLength) + serviceLength +
                            TaggedFieldHeadSize(kDataNameLength) + request.nDataLen;
  if (bodySize > INT32_MAX) return 0;

  char head[kRequestLineArea + kFixedHeadersArea];
  const uint32_t lineLength = WriteRequestLine(request, head);
  if (lineLength == 0) return 0;
  const uint32_t fixedLength = WriteFixedHeaders(static_cast<int32_t>(bodySize), head + lineLength);
  if (fixedLength == 0) return 0;

  // The empty line, the first field whole (its value at most "YES") and the
  // second field's head.
  uint8_t fields[2 + TaggedFieldHeadSize(kProxyNameLength) + 3 +
                 TaggedFieldHeadSize(kServiceNameLength)];
  fields[0] = '\r';
  fields[1] = '\n';
  uint32_t used = 2;
  used += PutTaggedFieldHead(fields + used, kProxyField, kProxyNameLength, proxyLength);
  std::memcpy(fields + used, proxyValue, proxyLength);
  used += proxyLength;
  used += PutTaggedFieldHead(fields + used, kServiceField, kServiceNameLength,
                             static_cast<uint32_t>(serviceLength));
  uint8_t dataHead[TaggedFieldHeadSize(kDataNameLength)];
  PutTaggedFieldHead(dataHead, kDataField, kDataNameLength, request.nDataLen);

  const platform::SocketPiece pieces[] = {
      {head, lineLength + fixedLength},
      {authorizationLine.Text(), authorizationLine.Length()},
      {fields, used},
      {service, static_cast<uint32_t>(serviceLength)},
      {dataHead, sizeof dataHead},
      {request.pData, request.nDataLen},
  };
  return connection.SendAllPieces(pieces, sizeof pieces / sizeof pieces[0]);
}

}  // namespace

int Exchange(SocketConnection& connection, int32_t behindProxy, const ByteString& proxyUser,
             const ByteString& proxyPassword, const CPCSRequest& request, ExchangeStatus* status,
             int32_t headByteLimitMs, int32_t bodyByteLimitMs, ProxyDialogue* dialogue) {
  // Only a proxy hears of credentials.
  ByteString authorizationLine;
  const int lineMade =
      dialogue != nullptr && dialogue->replacesBasic
          ? AuthorizationLine(behindProxy ? dialogue->authorization : ByteString(),
                              &authorizationLine)
          : BasicAuthorizationLine(proxyUser, proxyPassword, behindProxy, &authorizationLine);
  if (!lineMade || !SendRequestOf(connection, behindProxy, authorizationLine, request)) return 0;

  int32_t contentLength = kNoContentLength;
  ReplyHeadReader head(connection, headByteLimitMs,
                       dialogue != nullptr ? &dialogue->challenge : nullptr);
  if (!head.Read(status, &contentLength)) return 0;
  // Whatever ends the exchange before the body takes the head's bytes off
  // the socket, and none of the body's.
  const auto endBeforeBody = [&head] {
    head.TakeWithBody(0);
    return 0;
  };
  if (*status != STATUS_OK && contentLength == kNoContentLength) return endBeforeBody();
  // The proxy wants credentials: its body is of no use, and the host is
  // asked at once rather than after a body of any length. The connection
  // cannot serve the retry, which comes on a new one.
  if (*status == STATUS_PROXY_AUTH) return endBeforeBody();

  // A length below -1 reads as a huge unsigned one, which no spool file takes.
  const auto length = static_cast<uint32_t>(contentLength);
  BodyArea area;
  if (length <= head.BodyRoom()) {
    area.InPlace(head.BodyStart());
  } else if (length <= SPOOL_THRESHOLD) {
    if (!area.InMemory(length)) return endBeforeBody();
  } else if (!area.InSpoolFile(length, LibrarySystemInfo().TempFolder(),
                               platform::CurrentThreadId())) {
    return endBeforeBody();
  }
  // A body that came whole with the head leaves the socket with it, in the
  // same receive. One that is still coming is received as it comes, its
  // first receive taking what came with the head, as without a look ahead.
  const uint32_t withHead = length <= head.BodyInView() ? length : 0;
  if (withHead > 0) ReachStage(ExchangeStage::kReceiving);
  if (!head.TakeWithBody(withHead)) return 0;
  if (length > 0 &&
      !ReceiveBody(connection, area, length, withHead, *status, request, bodyByteLimitMs)) {
    return 0;
  }
  if (*status != STATUS_OK) return 0;
  DeliverReply(request, area.Data(), length);
  ReachStage(ExchangeStage::kDelivered);
  area.Release();
  return 1;
}

}  // namespace pcs
