#include "pcs/threads/read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pcs {
namespace {

// Long enough that a thread which should be blocked has had every chance to
// get through; the tests assert only what must not have happened yet.
constexpr auto kSettle = std::chrono::milliseconds(80);

TEST(ReadWriteLock, ReadersShareAndAWriterWaitsForAllOfThem) {
  ReadWriteLock lock;
  ASSERT_EQ(lock.Created(), 1);
  ASSERT_EQ(lock.ReadLock(), 1);

  std::atomic<bool> secondReaderIn{false};
  std::thread secondReader([&] {
    lock.ReadLock();
    secondReaderIn = true;
  });
  secondReader.join();  // got in while the first reader holds the lock
  EXPECT_TRUE(secondReaderIn);

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.WriteLock();
    writerIn = true;
    lock.WriteUnlock();
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(writerIn);
  lock.ReadUnlock();
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(writerIn);  // one reader still holds it
  lock.ReadUnlock();
  writer.join();
  EXPECT_TRUE(writerIn);
}

TEST(ReadWriteLock, AReaderWaitsForTheWriter) {
  ReadWriteLock lock(1, 1);
  ASSERT_EQ(lock.WriteLock(), 1);
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    lock.ReadLock();
    readerIn = true;
    lock.ReadUnlock();
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(readerIn);
  lock.WriteUnlock();
  reader.join();
  EXPECT_TRUE(readerIn);
}

TEST(ReadWriteLock, WritersExcludeEachOtherAndReaders) {
  ReadWriteLock lock;
  long shared = 0;  // guarded by the lock alone
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.WriteLock();
        shared += 2;
        lock.WriteUnlock();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.ReadLock();
        if (shared % 2 != 0) torn = true;
        lock.ReadUnlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 4 * 2000 * 2);
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace pcs
