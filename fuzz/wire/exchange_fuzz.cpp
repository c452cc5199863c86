// Feeds arbitrary bytes, as the server's whole reply, to one complete exchange
// on a loopback connection: a peer reads the Echo request, sends the bytes and
// closes. Besides not crashing, every run must end with a known status, succeed
// only with STATUS_OK and with the body exactly as it followed the head, give
// callback records only in their documented order, and leave no spool file and
// no descriptor behind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/support/file_size_limit.h"
#include "fuzz/support/reply_peer.h"
#include "pcs/wire/exchange.h"
#include "tests/support/resource_census.h"

namespace pcs {
namespace {

// The peer sends everything at once and then closes, so a head byte only ever
// waits for the peer's thread to be scheduled; a short limit keeps a lost byte
// from stalling the run.
constexpr int32_t kByteLimitMs = 250;
// How long the peer may take to finish with a connection the exchange is done with.
constexpr int kPeerLimitMs = 5000;
// Any Content-Length above this fails when its spool file is sized, as on a
// full disk. Lengths up to 2 GiB are legal on the wire, and reserving that much
// space on every run would make the fuzzer slow and the disk full.
constexpr uint64_t kLargestSpoolFile = uint64_t{1} << 20;

// Ends the run as a crash, for libFuzzer to keep the input. The abort skips
// the scratch folder's clean-up, so it is removed here; the input reproduces
// whatever it held.
[[noreturn]] void Fault(const char* what);

char* HeapText(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

// The scratch folder that takes the spool files, the peer and the request,
// for the whole process; gone at its end.
struct Setting {
  Setting() : folder(scratch.Path()) {
    request.pszHost = HeapText("127.0.0.1");
    request.nPort = 80;
    request.pszServiceName = HeapText("Echo");
    request.pData = reinterpret_cast<uint8_t*>(HeapText("hello"));
    request.nDataLen = 5;
  }
  testing::ScratchFolder scratch;
  testing::TempFolderOverride folder;
  fuzzing::ReplyPeer peer;
  CPCSRequest request;
};

Setting* setting = nullptr;

void Fault(const char* what) {
  std::fprintf(stderr, "exchange_fuzz: %s\n", what);
  if (setting != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(setting->scratch.Path(), ignored);
  }
  std::abort();
}

// What the callback was given during one exchange.
struct Seen {
  std::vector<PCS_CALLBACKSTRUCT> records;
  std::string body;  // copied during the reply record

  static void Callback(PCS_CALLBACKSTRUCT* record) {
    auto* self = static_cast<Seen*>(record->pUserData);
    self->records.push_back(*record);
    if (record->nReason == PCS_REASON_REPLY && record->reply.pData != nullptr) {
      self->body.assign(reinterpret_cast<const char*>(record->reply.pData), record->reply.nDataLen);
    }
  }
};

// Progress records with growing counts over one area, then at most one reply
// record, and only for a STATUS_OK reply; the reply record only on success.
void CheckRecords(const Seen& seen, int result, ExchangeStatus status) {
  if (status != STATUS_OK && !seen.records.empty()) Fault("records for a reply that is not OK");
  uint32_t done = 0;
  uint32_t total = 0;
  const uint8_t* area = nullptr;
  for (size_t i = 0; i < seen.records.size(); ++i) {
    const PCS_CALLBACKSTRUCT& r = seen.records[i];
    if (r.pUserData != &seen) Fault("a record with another request's user data");
    if (r.nReason == PCS_REASON_PROGRESS) {
      if (r.progress.nResult != 0 || r.progress.nPhase != 1) Fault("a bad progress record");
      if (i > 0 && (r.progress.nTotal != total || r.progress.pData != area)) {
        Fault("progress records that disagree on the body");
      }
      if (r.progress.nDone <= done || r.progress.nDone > r.progress.nTotal) {
        Fault("a progress count that does not grow within the body");
      }
      done = r.progress.nDone;
      total = r.progress.nTotal;
      area = r.progress.pData;
    } else if (r.nReason == PCS_REASON_REPLY) {
      if (result != 1) Fault("a reply record for a failed exchange");
      if (i + 1 != seen.records.size()) Fault("a record after the reply record");
      if (r.reply.nResult != 0 || r.reply.nDataLen != done) Fault("a reply record that lies");
      if (done > 0 && r.reply.pData != area) Fault("the reply is not where the body went");
      if (done == 0 && r.reply.pData != nullptr) Fault("an empty reply with an address");
    } else {
      Fault("a record of an unknown reason");
    }
  }
  if (result == 1 && (seen.records.empty() || seen.records.back().nReason != PCS_REASON_REPLY)) {
    Fault("success without a reply record");
  }
}

// On success the body is what followed the head. Head lines end in CR LF and
// hold no CR; the head ends at the first line whose text is empty, which
// includes a line that starts with a NUL, since a line's text ends at a NUL.
void CheckBody(const Seen& seen, const std::string& reply) {
  size_t line = 0;
  for (;;) {
    const size_t cr = reply.find('\r', line);
    if (cr == std::string::npos || cr + 1 >= reply.size() || reply[cr + 1] != '\n') {
      Fault("success without a whole head");
    }
    if (cr == line || reply[line] == '\0') {
      line = cr + 2;
      break;
    }
    line = cr + 2;
  }
  if (reply.compare(line, seen.body.size(), seen.body) != 0) {
    Fault("a body that is not the bytes after the head");
  }
}

}  // namespace
}  // namespace pcs

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static pcs::Setting setting;
  if (setting.scratch.Path().empty()) pcs::Fault("no scratch folder");
  if (setting.peer.Port() == 0) pcs::Fault("the peer could not listen");
  pcs::setting = &setting;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pcs;
  // Set with the first input, not at initialisation: libFuzzer installs its
  // own handler for the signal of an oversized file after that.
  static const bool limited = fuzzing::LimitFileSize(kLargestSpoolFile) == 1;
  if (!limited) Fault("no file size limit");
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const int descriptors = testing::OpenDescriptorCount();
  Seen seen;
  setting->request.pfnCallback = &Seen::Callback;
  setting->request.pUserData = &seen;
  setting->peer.SetReply(reply);
  ExchangeStatus status = STATUS_FAILED;
  int result = -1;
  {
    SocketConnection connection;
    if (ConnectWithTimeout(connection, "127.0.0.1", setting->peer.Port(), 5000, 50, nullptr) != 1) {
      Fault("no connection to the peer");
    }
    result = Exchange(connection, 0, ByteString(), ByteString(), setting->request, &status,
                      kByteLimitMs);
  }
  if (!setting->peer.WaitServed(kPeerLimitMs)) Fault("the peer did not finish");

  if (result != 0 && result != 1) Fault("a result that is neither 1 nor 0");
  if (status < STATUS_CONTINUE || status > STATUS_FAILED) Fault("a status outside ExchangeStatus");
  if (result == 1 && status != STATUS_OK) Fault("success without STATUS_OK");
  CheckRecords(seen, result, status);
  if (result == 1) CheckBody(seen, reply);
  if (!testing::SpoolFilesIn(setting->scratch.Path()).empty()) Fault("a spool file was left");
  if (testing::OpenDescriptorCount() != descriptors) Fault("a descriptor was left open");
  return 0;
}
