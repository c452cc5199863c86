#include "pcs/threads/thread_lib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pcs/common/allocation.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/semaphore.h"
#include "tests/support/library_thread.h"
#include "tests/support/registered_main_thread.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

namespace pcs {
namespace {

using testing::ExitCodes;
using testing::LibraryThread;
using testing::ParseSyslogRecord;
using testing::SyslogCatcher;
using testing::WaitUntil;

// Polls, because the other thread reaches the state in its own time. An id without a registration
// reads as THREAD_ENDED, so waiting for that state also works once the record is gone.
bool WaitForState(uint32_t id, ThreadState state) {
  return WaitUntil([=] { return ThreadLib::State(id) == state; });
}

class ThreadLibTest : public testing::RegisteredMainThread {};

// Ids that differ only in their lowest three bits share a bucket: 0 and 7 give 0, 8 and 15 give
// 1642, and 16 begins another run. Distant ids can meet too, as 9960 and 19912 also give 1642.
TEST(ThreadLibBucket, FollowsTheMultiplicativeHash) {
  const struct {
    uint32_t id;
    uint32_t bucket;
  } cases[] = {
      {0, 0},       {7, 0},        {8, 1642},   {15, 1642},          {16, 1431},
      {9960, 1642}, {19912, 1642}, {12345, 81}, {0xFFFFFFFFu, 1692},
  };
  for (const auto& c : cases) EXPECT_EQ(ThreadLib::Bucket(c.id), c.bucket) << c.id;
}

// For tests that need a created thread but never resume it.
uint32_t ReturnAtOnce(void*) { return 0; }

// Kernel ids come close together, and each run of eight shares a bucket.
TEST_F(ThreadLibTest, ThreadsSharingABucketAreAllFound) {
  std::vector<uint32_t> ids;
  std::set<uint32_t> buckets;
  for (int i = 0; i < 48; ++i) {
    // Create leaves the thread held until Resume, so all 48 registrations exist side by side.
    const uint32_t id = ThreadLib::Create(&ReturnAtOnce, nullptr);
    ASSERT_NE(id, 0u);
    ids.push_back(id);
    buckets.insert(ThreadLib::Bucket(id));
  }
  // Checks the test's own premise: if no two ids shared a bucket, the lookups below would say
  // nothing about sharing.
  ASSERT_LT(buckets.size(), ids.size()) << "no two ids fell into one bucket";
  // All names are set before the first is read back, so a lookup that picks a neighbour from the
  // same bucket returns the wrong number.
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ThreadLib::SetName(ids[i], ("held " + std::to_string(i)).c_str()), 1);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    char name[32];
    ASSERT_EQ(ThreadLib::GetName(ids[i], name, sizeof name), 1);
    EXPECT_EQ(std::string(name), "held " + std::to_string(i));
    EXPECT_EQ(ThreadLib::State(ids[i]), THREAD_CREATED);
  }
  // Take them out from the middle of their buckets first.
  for (size_t i = 1; i < ids.size(); i += 2) EXPECT_EQ(ThreadLib::Terminate(ids[i]), 1);
  // Removing the odd entries must not cut off the ones that shared a bucket with them.
  for (size_t i = 0; i < ids.size(); i += 2) EXPECT_EQ(ThreadLib::State(ids[i]), THREAD_CREATED);
  for (size_t i = 0; i < ids.size(); i += 2) EXPECT_EQ(ThreadLib::Terminate(ids[i]), 1);
  for (uint32_t id : ids) EXPECT_EQ(ThreadLib::State(id), THREAD_ENDED);
}

TEST_F(ThreadLibTest, SendWakesAWaitingReceiverAndReturnsTheReply) {
  // Switched on before the receiver exists, because its exit code is looked up only after it has
  // ended.
  ExitCodes::Record();
  std::atomic<uint32_t> seenSender{0};
  std::atomic<int32_t> seenValue{0};
  std::atomic<uintptr_t> seenArgs{0};
  LibraryThread receiver([&]() -> uint32_t {
    MessageBlock block;
    const uint32_t sender = ThreadLib::Receive(&block);
    seenSender = sender;
    seenValue = block.value;
    seenArgs = block.args;
    block.value = block.value * 2;
    block.args = 0x1234;
    // A successful Reply gives 1, and 1 + 40 makes the exit code 41. The check at the end thus
    // covers both the reply and the passing on of the function's result.
    return static_cast<uint32_t>(ThreadLib::Reply(sender, &block)) + 40;
  });
  // Makes sure that Send finds a receiver already waiting; without this the message might be
  // queued first and the test would take the other path.
  ASSERT_TRUE(WaitForState(receiver.Id(), THREAD_RECEIVE_BLOCKED));

  uintptr_t word = 5;
  MessageBlock block;
  block.value = 21;
  block.args = reinterpret_cast<uintptr_t>(&word);
  EXPECT_EQ(ThreadLib::Send(receiver.Id(), &block), receiver.Id());
  // The reply is written into the sender's own block: value goes from 21 to 42, args from the
  // address of word to 0x1234, and peerId names the replier.
  EXPECT_EQ(block.peerId, receiver.Id());
  EXPECT_EQ(block.value, 42);
  EXPECT_EQ(block.args, 0x1234u);
  EXPECT_EQ(seenSender, mainId_);
  EXPECT_EQ(seenValue, 21);
  EXPECT_EQ(seenArgs, reinterpret_cast<uintptr_t>(&word));

  ASSERT_TRUE(receiver.WaitEnded());
  // Waited for separately, so the test does not assume that the exit code is recorded by the time
  // WaitEnded returns.
  EXPECT_TRUE(WaitUntil([&] { return ExitCodes::Of(receiver.Id()).has_value(); }));
  EXPECT_EQ(ExitCodes::Of(receiver.Id()), 41u);  // the function's result
}

// Senders that find the receiver busy, and senders that come while it waits
// (the first of them hands its message straight over), are received in the
// order they came.
TEST_F(ThreadLibTest, SendersAreReceivedOldestFirst) {
  for (const bool receiverWaitsFirst : {false, true}) {
    Semaphore go;
    // Filled by the receiver alone and read here only after that thread has ended.
    std::vector<int32_t> order;
    LibraryThread receiver([&]() -> uint32_t {
      if (!receiverWaitsFirst) go.Wait();
      for (int i = 0; i < 3; ++i) {
        MessageBlock block;
        const uint32_t sender = ThreadLib::Receive(&block);
        order.push_back(block.value);
        if (i == 0 && receiverWaitsFirst) go.Wait();  // let the others queue meanwhile
        ThreadLib::Reply(sender, &block);
      }
      return 0;
    });
    if (receiverWaitsFirst) {
      ASSERT_TRUE(WaitForState(receiver.Id(), THREAD_RECEIVE_BLOCKED));
    }

    std::vector<std::unique_ptr<LibraryThread>> senders;
    for (int32_t value = 1; value <= 3; ++value) {
      senders.push_back(std::make_unique<LibraryThread>([&receiver, value]() -> uint32_t {
        MessageBlock block;
        block.value = value;
        return ThreadLib::Send(receiver.Id(), &block) == receiver.Id() ? 1 : 0;
      }));
      // The next sender may start only when this one is blocked, or the order of arrival would be
      // left to chance. Both states count: if the receiver waits first, sender 1 is taken at once
      // and becomes reply-blocked, while 2 and 3 are queued and stay send-blocked.
      ASSERT_TRUE(WaitUntil([&] {
        const ThreadState s = ThreadLib::State(senders.back()->Id());
        return s == THREAD_SEND_BLOCKED || s == THREAD_REPLY_BLOCKED;
      }));
    }
    // One release serves both rounds: it either lets the receiver begin, or lets it answer the
    // first message and move on to the queued ones.
    go.Release();
    for (auto& sender : senders) ASSERT_TRUE(sender->WaitEnded());
    ASSERT_TRUE(receiver.WaitEnded());
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3}))
        << "receiver waits first: " << receiverWaitsFirst;
    go.Close();
  }
}

TEST_F(ThreadLibTest, ReplyOnlyToASenderTheCallerReceivedAndOnlyOnce) {
  Semaphore received;
  Semaphore checked;
  std::atomic<int> firstReply{-1};
  std::atomic<int> secondReply{-1};
  std::atomic<int> replyToUnknown{-1};
  LibraryThread receiver([&]() -> uint32_t {
    MessageBlock block;
    const uint32_t sender = ThreadLib::Receive(&block);
    received.Release();
    checked.Wait();
    replyToUnknown = ThreadLib::Reply(12345678, &block);
    firstReply = ThreadLib::Reply(sender, &block);
    secondReply = ThreadLib::Reply(sender, &block);
    return 0;
  });
  ASSERT_TRUE(WaitForState(receiver.Id(), THREAD_RECEIVE_BLOCKED));

  std::atomic<uint32_t> senderId{0};
  LibraryThread sender([&]() -> uint32_t {
    senderId = ThreadLib::CurrentId();
    MessageBlock block;
    block.value = 3;
    return ThreadLib::Send(receiver.Id(), &block);
  });
  ASSERT_EQ(received.Wait(5000), 1);
  // The main thread did not receive it, so it may not answer it.
  MessageBlock reply;
  EXPECT_EQ(ThreadLib::Reply(sender.Id(), &reply), 0);
  EXPECT_EQ(ThreadLib::State(sender.Id()), THREAD_REPLY_BLOCKED);
  checked.Release();
  ASSERT_TRUE(sender.WaitEnded());
  ASSERT_TRUE(receiver.WaitEnded());
  EXPECT_EQ(replyToUnknown, 0);
  EXPECT_EQ(firstReply, 1);
  EXPECT_EQ(secondReply, 0);
  received.Close();
  checked.Close();
}

TEST_F(ThreadLibTest, QueuedSenderCannotBeRepliedBeforeItIsReceived) {
  Semaphore go;
  LibraryThread receiver([&]() -> uint32_t {
    // Holds the receiver back, so that the sender stays in the queue.
    go.Wait();
    MessageBlock block;
    // Receive supplies the sender's id and fills the block. Reply gets only the block's address,
    // so the order in which the two arguments are evaluated does not matter.
    return ThreadLib::Reply(ThreadLib::Receive(&block), &block) == 1 ? 1 : 0;
  });
  LibraryThread sender([&]() -> uint32_t {
    MessageBlock block;
    return ThreadLib::Send(receiver.Id(), &block);
  });
  ASSERT_TRUE(WaitForState(sender.Id(), THREAD_SEND_BLOCKED));
  MessageBlock block;
  // Sender and receiver are both the right ones here, so the refusal can only come from the
  // message not having been received yet.
  EXPECT_EQ(ThreadLib::ReplyFor(sender.Id(), receiver.Id(), &block), 0);
  EXPECT_EQ(ThreadLib::State(sender.Id()), THREAD_SEND_BLOCKED);
  go.Release();
  ASSERT_TRUE(sender.WaitEnded());
  go.Close();
}

// An answer keyed to a request that has been answered fails, even though the
// same sender waits on the same receiver again.
TEST_F(ThreadLibTest, AReplyForAnAnsweredRequestNeverLandsOnTheNextOne) {
  std::atomic<uint32_t> first{0};
  std::atomic<uint32_t> second{0};
  std::atomic<int> late{-1};
  std::atomic<uint32_t> unknown{0};
  LibraryThread receiver([&]() -> uint32_t {
    const uint32_t self = ThreadLib::CurrentId();
    MessageBlock block;
    uint32_t sender = ThreadLib::Receive(&block);
    first = ThreadLib::PendingRequest(sender, self);
    block.value = 1;
    ThreadLib::Reply(sender, &block);
    unknown = ThreadLib::PendingRequest(sender, self);  // nothing, or the next one
    sender = ThreadLib::Receive(&block);
    second = ThreadLib::PendingRequest(sender, self);
    block.value = -1;
    late = ThreadLib::ReplyForRequest(sender, self, first, &block);
    block.value = 2;
    return static_cast<uint32_t>(ThreadLib::ReplyForRequest(sender, self, second, &block));
  });
  for (int32_t expected : {1, 2}) {
    MessageBlock block;
    ASSERT_EQ(ThreadLib::Send(receiver.Id(), &block), receiver.Id());
    EXPECT_EQ(block.value, expected);
  }
  ASSERT_TRUE(receiver.WaitEnded());
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(unknown, first);
  EXPECT_EQ(late, 0);
}

// A worker that answers for the receiver is the one the sender hears from.
TEST_F(ThreadLibTest, SendReturnsTheIdOfTheThreadThatReplied) {
  // The desk stays registered while the worker answers for it.
  Semaphore deskMayEnd;
  LibraryThread desk([&]() -> uint32_t {
    MessageBlock block;
    ThreadLib::Receive(&block);
    deskMayEnd.Wait();
    return 0;
  });
  ASSERT_TRUE(WaitForState(desk.Id(), THREAD_RECEIVE_BLOCKED));

  std::atomic<uint32_t> sendResult{0};
  std::atomic<int32_t> replyValue{0};
  LibraryThread sender([&]() -> uint32_t {
    MessageBlock block;
    block.value = 9;
    sendResult = ThreadLib::Send(desk.Id(), &block);
    replyValue = block.value;
    return 0;
  });
  // ReplyFor works only on a message that has been received, so the worker must not start before
  // this point.
  ASSERT_TRUE(WaitForState(sender.Id(), THREAD_REPLY_BLOCKED));
  std::atomic<int> wrongReceiver{-1};
  LibraryThread worker([&]() -> uint32_t {
    MessageBlock block;
    block.value = 77;
    // Names the sender as its own receiver. It is waiting on the desk, so this must fail and leave
    // it blocked for the correct call that follows.
    wrongReceiver = ThreadLib::ReplyFor(sender.Id(), sender.Id(), &block);
    return static_cast<uint32_t>(ThreadLib::ReplyFor(sender.Id(), desk.Id(), &block));
  });
  ASSERT_TRUE(sender.WaitEnded());
  EXPECT_EQ(sendResult, worker.Id());
  EXPECT_NE(sendResult, desk.Id());
  EXPECT_EQ(replyValue, 77);
  EXPECT_EQ(wrongReceiver, 0);
  deskMayEnd.Release();
  ASSERT_TRUE(desk.WaitEnded());
  deskMayEnd.Close();
}

// A receiver that ends with one sender received and two queued lets all
// three go with their own blocks as they left them.
TEST_F(ThreadLibTest, RetiredReceiverReleasesEverySenderWithItsOwnBlock) {
  Semaphore mayEnd;
  LibraryThread receiver([&]() -> uint32_t {
    MessageBlock block;
    ThreadLib::Receive(&block);
    mayEnd.Wait();
    return 0;
  });
  struct Outcome {
    std::atomic<uint32_t> result{0};
    std::atomic<int32_t> value{0};
    std::atomic<uintptr_t> args{0};
    std::atomic<uint32_t> self{0};
  } outcomes[3];
  std::vector<std::unique_ptr<LibraryThread>> senders;
  for (int i = 0; i < 3; ++i) {
    Outcome* outcome = &outcomes[i];
    senders.push_back(std::make_unique<LibraryThread>([&receiver, outcome, i]() -> uint32_t {
      outcome->self = ThreadLib::CurrentId();
      MessageBlock block;
      block.value = 100 + i;
      block.args = static_cast<uintptr_t>(200 + i);
      outcome->result = ThreadLib::Send(receiver.Id(), &block);
      outcome->value = block.value;
      outcome->args = block.args;
      return 0;
    }));
    ASSERT_TRUE(WaitUntil([&] {
      const ThreadState s = ThreadLib::State(senders.back()->Id());
      return s == THREAD_SEND_BLOCKED || s == THREAD_REPLY_BLOCKED;
    }));
  }
  mayEnd.Release();
  for (auto& sender : senders) ASSERT_TRUE(sender->WaitEnded());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes[i].result, outcomes[i].self) << i;
    EXPECT_EQ(outcomes[i].value, 100 + i) << i;
    EXPECT_EQ(outcomes[i].args, static_cast<uintptr_t>(200 + i)) << i;
  }
  EXPECT_EQ(ThreadLib::State(receiver.Id()), THREAD_ENDED);
  MessageBlock block;
  EXPECT_EQ(ThreadLib::Send(receiver.Id(), &block), 0u);
  mayEnd.Close();
}

TEST_F(ThreadLibTest, ResumeStartsAThreadOnlyOnceAndNeverASuspendedOne) {
  std::atomic<int> runs{0};
  Semaphore mayEnd;
  LibraryThread thread(
      [&]() -> uint32_t {
        runs++;
        mayEnd.Wait();
        return 0;
      },
      nullptr, LibraryThread::Start::kHeld);
  EXPECT_EQ(ThreadLib::State(thread.Id()), THREAD_CREATED);
  EXPECT_EQ(ThreadLib::Resume(thread.Id()), 1);
  // Resume itself moves the state on from THREAD_CREATED, so no polling is needed here.
  EXPECT_EQ(ThreadLib::State(thread.Id()), THREAD_READY);
  EXPECT_EQ(ThreadLib::Resume(thread.Id()), 0);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  mayEnd.Release();
  ASSERT_TRUE(thread.WaitEnded());
  EXPECT_EQ(ThreadLib::Resume(thread.Id()), 0);  // gone
  EXPECT_EQ(runs, 1);

  LibraryThread suspended([&]() -> uint32_t { return static_cast<uint32_t>(runs++); }, nullptr,
                          LibraryThread::Start::kHeld);
  // Suspending a thread that was never started also rules out starting it: Resume answers 0, the
  // function does not run, and runs stays at 1.
  EXPECT_EQ(ThreadLib::Suspend(suspended.Id()), 1);
  EXPECT_EQ(ThreadLib::Resume(suspended.Id()), 0);
  // The thread cannot reach its end by running, so it is ended explicitly.
  EXPECT_EQ(ThreadLib::Terminate(suspended.Id()), 1);
  EXPECT_EQ(runs, 1);

  EXPECT_EQ(ThreadLib::Resume(mainId_), 0);  // a registered host thread runs already
  EXPECT_EQ(ThreadLib::Resume(0), 0);
  mayEnd.Close();
}

// The kernel may carry thread after thread on one kernel thread, with one id;
// ThreadLib's ids still name one thread each, host threads' included.
TEST_F(ThreadLibTest, AnEndedThreadsIdIsNeverGivenAgain) {
  std::set<uint32_t> ids{ThreadLib::CurrentId()};
  for (int i = 0; i < 200; ++i) {
    std::atomic<uint32_t> seen{0};
    LibraryThread thread([&]() -> uint32_t {
      seen = ThreadLib::CurrentId();
      return 0;
    });
    ASSERT_TRUE(thread.WaitEnded());
    EXPECT_EQ(seen.load(), thread.Id()) << "a thread knows its own id";
    EXPECT_TRUE(ids.insert(thread.Id()).second) << "id " << thread.Id() << " given twice";
  }
  uint32_t hostId = 0;
  std::thread host([&] {
    ASSERT_EQ(ThreadLib::Attach(), 1);
    hostId = ThreadLib::CurrentId();
    ASSERT_EQ(ThreadLib::Detach(), 1);
    ASSERT_EQ(ThreadLib::Attach(), 1);
    EXPECT_EQ(ThreadLib::CurrentId(), hostId) << "a host thread keeps its id";
    ThreadLib::Detach();
  });
  host.join();
  EXPECT_TRUE(ids.insert(hostId).second);
}

TEST_F(ThreadLibTest, AttachAndDetachComeInPairs) {
  std::thread host([] {
    MessageBlock block;
    EXPECT_EQ(ThreadLib::Send(ThreadLib::CurrentId(), &block), 0u);  // not registered
    EXPECT_EQ(ThreadLib::Receive(&block), 0u);
    EXPECT_EQ(ThreadLib::Detach(), 0);
    EXPECT_EQ(ThreadLib::Attach(), 1);
    EXPECT_EQ(ThreadLib::Attach(), 0);
    EXPECT_EQ(ThreadLib::State(ThreadLib::CurrentId()), THREAD_READY);
    // A host thread is never suspended or ended by the library.
    EXPECT_EQ(ThreadLib::Suspend(ThreadLib::CurrentId()), 0);
    EXPECT_EQ(ThreadLib::Detach(), 1);
    EXPECT_EQ(ThreadLib::Detach(), 0);
    EXPECT_EQ(ThreadLib::State(ThreadLib::CurrentId()), THREAD_ENDED);
  });
  host.join();
  EXPECT_EQ(ThreadLib::Attach(), 0);  // Init registered the main thread
  EXPECT_EQ(ThreadLib::Suspend(mainId_), 0);
  EXPECT_EQ(ThreadLib::Terminate(mainId_), 0);

  std::atomic<int> detachByCreated{-1};
  std::atomic<int> terminateSelf{-1};
  LibraryThread created([&]() -> uint32_t {
    detachByCreated = ThreadLib::Detach();
    terminateSelf = ThreadLib::Terminate(ThreadLib::CurrentId());
    return 0;
  });
  ASSERT_TRUE(created.WaitEnded());
  EXPECT_EQ(detachByCreated, 0);
  EXPECT_EQ(terminateSelf, 0);
}

// Host threads that attach for each send and detach after it, many at once,
// are served by records that detached threads left behind; each gets the
// reply to its own message and ends, and no message is left for the next,
// nor a wake that the receiver would take for a message.
TEST_F(ThreadLibTest, HostThreadsComingAndGoingAreEachAnsweredAndEnd) {
  constexpr int kHosts = 8;
  constexpr int kSends = 50;
  constexpr uintptr_t kLast = 1;
  std::atomic<int> emptyWakes{0};
  // It ends on a message that says so, after answering it: a flag read
  // between two receives could end it before the last sender is received.
  LibraryThread doubler([&]() -> uint32_t {
    for (;;) {
      MessageBlock block;
      const uint32_t sender = ThreadLib::Receive(&block);
      if (sender == 0) {
        if (++emptyWakes > 100) return 1;
        continue;
      }
      const bool last = block.args == kLast;
      block.value *= 2;
      ThreadLib::Reply(sender, &block);
      if (last) return 0;
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      for (int i = 0; i < kSends; ++i) {
        if (ThreadLib::Attach() != 1) {
          ++wrong;
          continue;
        }
        MessageBlock block;
        block.value = h * 1000 + i;
        if (ThreadLib::Send(doubler.Id(), &block) != doubler.Id() ||
            block.value != 2 * (h * 1000 + i)) {
          ++wrong;
        }
        ThreadLib::Detach();
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(wrong, 0);
  MessageBlock last;
  last.args = kLast;
  EXPECT_EQ(ThreadLib::Send(doubler.Id(), &last), doubler.Id());
  EXPECT_TRUE(doubler.WaitEnded());
  EXPECT_EQ(emptyWakes, 0);
}

TEST_F(ThreadLibTest, SendToItselfOrToNobodyFails) {
  MessageBlock block;
  block.value = 4;
  EXPECT_EQ(ThreadLib::Send(mainId_, &block), 0u);
  EXPECT_EQ(ThreadLib::Send(0, &block), 0u);
  EXPECT_EQ(ThreadLib::Send(4000000000u, &block), 0u);
  EXPECT_EQ(ThreadLib::Send(mainId_, nullptr), 0u);
  EXPECT_EQ(ThreadLib::Receive(nullptr), 0u);
  EXPECT_EQ(ThreadLib::Reply(mainId_, nullptr), 0);
  EXPECT_EQ(ThreadLib::ReplyFor(mainId_, mainId_, nullptr), 0);
  // None of the refused calls may leave the main thread marked as blocked.
  EXPECT_EQ(ThreadLib::State(mainId_), THREAD_READY);
}

TEST_F(ThreadLibTest, NamesAreCopiedAndFailuresLeaveTheThreadUnnamed) {
  char name[8];
  EXPECT_EQ(ThreadLib::GetName(mainId_, name, sizeof name), 0);
  std::string given = "host thread";
  ASSERT_EQ(ThreadLib::SetName(mainId_, given.c_str()), 1);
  given = "changed";
  EXPECT_EQ(ThreadLib::GetName(mainId_, name, sizeof name), 1);
  EXPECT_STREQ(name, "host th");  // cut to the buffer

  // A short name is kept in the record itself; only a long one needs memory.
  const std::string longName(200, 'n');
  FailAllocationAfter(0);
  EXPECT_EQ(ThreadLib::SetName(mainId_, longName.c_str()), 0);
  FailAllocationAfter(-1);
  EXPECT_EQ(ThreadLib::GetName(mainId_, name, sizeof name), 0);

  EXPECT_EQ(ThreadLib::SetName(mainId_, nullptr), 0);
  EXPECT_EQ(ThreadLib::SetName(4000000000u, "nobody"), 0);
}

// A thread named as it is made holds its own copy from the start; one whose
// copy could not be made is made all the same, unnamed.
TEST_F(ThreadLibTest, ThreadNamedAtCreationKeepsACopy) {
  std::string given = "worker";
  const uint32_t named = ThreadLib::Create(&ReturnAtOnce, nullptr, given.c_str());
  ASSERT_NE(named, 0u);
  given = "changed";
  char name[16];
  ASSERT_EQ(ThreadLib::GetName(named, name, sizeof name), 1);
  EXPECT_STREQ(name, "worker");
  EXPECT_EQ(ThreadLib::State(named), THREAD_CREATED);
  EXPECT_EQ(ThreadLib::Terminate(named), 1);

  // Whichever allocation fails, there is no thread, an unnamed one or one
  // with the whole name. The name is a long one, which needs memory of its own.
  const std::string late = "late" + std::string(200, 'x');
  bool sawUnnamed = false;
  for (long skip = 0;; ++skip) {
    ASSERT_LT(skip, 20);
    FailAllocationAfter(skip);
    const uint32_t id = ThreadLib::Create(&ReturnAtOnce, nullptr, late.c_str());
    const bool pending = AllocationFailurePending() != 0;
    FailAllocationAfter(-1);
    if (id == 0) continue;
    name[0] = '\0';
    const int hasName = ThreadLib::GetName(id, name, sizeof name);
    EXPECT_EQ(ThreadLib::Terminate(id), 1);
    if (hasName == 0) {
      sawUnnamed = true;
    } else {
      EXPECT_EQ(std::string(name), late.substr(0, sizeof name - 1));
    }
    if (pending) break;
  }
  EXPECT_TRUE(sawUnnamed);
}

// A record that cannot be made or registered leaves no thread behind.
TEST_F(ThreadLibTest, CreateThatFailsLeavesNoThread) {
  // A Create takes a record kept from an ended thread when there is one, and
  // needs no memory for it then: held threads use up the kept ones first.
  std::vector<uint32_t> held;
  for (;;) {
    ASSERT_LT(held.size(), 1000u);
    FailAllocationAfter(0);
    const uint32_t id = ThreadLib::Create(&ReturnAtOnce, nullptr);
    const bool pending = AllocationFailurePending() != 0;
    FailAllocationAfter(-1);
    if (!pending) {
      EXPECT_EQ(id, 0u);
      break;
    }
    ASSERT_NE(id, 0u);
    held.push_back(id);
  }
  for (uint32_t id : held) EXPECT_EQ(ThreadLib::Terminate(id), 1);
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_));
  EXPECT_EQ(ThreadLib::Create(nullptr, nullptr), 0u);
}

// A failure chosen for a thread's own allocations goes with it: the next
// thread, which its kernel thread may carry, allocates as any other.
TEST_F(ThreadLibTest, AnAllocationFailureChosenByAThreadIsNotTheNextOnes) {
  // Sets the failure as its last act and does not lift it, so anything left over would hit the
  // next thread's first allocation.
  const uint32_t chooser = ThreadLib::Create(
      [](void*) -> uint32_t {
        FailAllocationAfter(0);
        return 0;
      },
      nullptr);
  ASSERT_NE(chooser, 0u);
  ASSERT_EQ(ThreadLib::Resume(chooser), 1);
  ASSERT_TRUE(WaitForState(chooser, THREAD_ENDED));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(50));  // its kernel thread waits for the next
  // Stays -1 until the second thread has tried; then 1 means that it got its memory and 0 that it
  // was refused.
  std::atomic<int> allocated{-1};
  const uint32_t next = ThreadLib::Create(
      [](void* argument) -> uint32_t {
        std::unique_ptr<int> made(NewObject<int>(1));
        static_cast<std::atomic<int>*>(argument)->store(made != nullptr ? 1 : 0);
        return 0;
      },
      &allocated);
  ASSERT_NE(next, 0u);
  ASSERT_EQ(ThreadLib::Resume(next), 1);
  ASSERT_TRUE(WaitUntil([&] { return allocated.load() != -1; }));
  EXPECT_EQ(allocated, 1);
}

// What a thread whose function throws leaves behind: one record, exit code
// 0, no registration, and its sender released.
TEST_F(ThreadLibTest, EscapedExceptionIsReportedOnceAndEndsOnlyThatThread) {
  // Long enough that the text must be cut: the prefix takes 29 characters, which leaves 1023 - 29
  // = 994 of the 2000 letters.
  const std::string longName(2000, 'n');
  const std::string prefix = "ThreadLib::Thread Exception::";
  const struct {
    const char* name;
    // Picks an exception that does not derive from std::exception, so handling only that type
    // would not be enough.
    bool throwsNumber;
    std::string text;
  } cases[] = {
      {"Sample::WorkerFunc()", false, prefix + "Sample::WorkerFunc()"},
      {nullptr, true, prefix},
      {longName.c_str(), false, prefix + std::string(1023 - prefix.size(), 'n')},
  };
  SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
  ExitCodes::Record();
  for (const auto& c : cases) {
    LibraryThread thrower(
        [&c]() -> uint32_t {
          MessageBlock block;
          ThreadLib::Receive(&block);
          if (c.throwsNumber) throw 42;
          throw std::runtime_error("handler failed");
        },
        c.name);
    // The sender must find the thrower registered and waiting, because the throw comes only after
    // a message has been received.
    ASSERT_TRUE(WaitForState(thrower.Id(), THREAD_RECEIVE_BLOCKED));
    MessageBlock block;
    block.value = 5;
    EXPECT_EQ(ThreadLib::Send(thrower.Id(), &block), mainId_) << c.text;  // released, unanswered
    EXPECT_EQ(block.value, 5);
    ASSERT_TRUE(thrower.WaitEnded());
    EXPECT_TRUE(WaitUntil([&] { return ExitCodes::Of(thrower.Id()).has_value(); }));
    EXPECT_EQ(ExitCodes::Of(thrower.Id()), 0u);

    const auto raw = log.Next(2000);
    ASSERT_TRUE(raw.has_value()) << c.text;
    const auto record = ParseSyslogRecord(*raw);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->appName, "ThreadLib");
    // A syslog priority is the facility times 8 plus the severity, so the remainder is the
    // severity.
    EXPECT_EQ(record->priority % 8, 3);  // error
    EXPECT_EQ(record->msgId, "0");
    EXPECT_EQ(record->text, c.text);
    // A second record for the same exception would turn up here; left unread, it would be mistaken
    // for the record of the next case.
    EXPECT_FALSE(log.Next(50).has_value());
  }
  EXPECT_EQ(ThreadLib::State(mainId_), THREAD_READY);  // the rest goes on
}

TEST_F(ThreadLibTest, CleanupEndsHeldThreadsAndInitStartsAfresh) {
  // Created but not resumed, so Cleanup has to end a thread whose function has not begun.
  const uint32_t held = ThreadLib::Create(&ReturnAtOnce, nullptr);
  ASSERT_NE(held, 0u);
  EXPECT_EQ(ThreadLib::Cleanup(), 1);
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_));
  // The main thread runs on, but its registration went with the cleanup.
  EXPECT_EQ(ThreadLib::State(mainId_), THREAD_ENDED);
  // From here until the next Init, neither creating nor attaching a thread is possible.
  EXPECT_EQ(ThreadLib::Create(&ReturnAtOnce, nullptr), 0u);
  EXPECT_EQ(ThreadLib::Attach(), 0);
  EXPECT_EQ(ThreadLib::Cleanup(), 1);
  // Registers the main thread again under the same id, which also restores the registration the
  // fixture began with.
  EXPECT_EQ(ThreadLib::Init(), mainId_);
  EXPECT_EQ(ThreadLib::State(mainId_), THREAD_READY);
}

}  // namespace
}  // namespace pcs
