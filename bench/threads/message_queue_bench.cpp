// MessageQueue against a floor of std::unordered_map under std::shared_mutex
// that copies the same three fields in and out.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "pcs/threads/message_queue.h"

namespace {

using pcs::ByteBuffer;
using pcs::MessageQueue;
using pcs::ServiceMessage;

// Field 0 is the id that lookups go by, and the other two are derived from it. Id 1 gives 1,
// 0x5A5A5A5B and 0xC0DE0001. Field 2 takes only the low 16 bits, so ids 65536 apart share it,
// while fields 0 and 1 differ for every id.
ServiceMessage Message(uint32_t id) {
  ServiceMessage m(3);
  m.SetNumber(0, id);
  m.SetNumber(1, id ^ 0x5A5A5A5Au);
  m.SetNumber(2, 0xC0DE0000u + (id & 0xFFFFu));
  return m;
}

ByteBuffer Key(uint32_t id) { return ByteBuffer(&id, sizeof id); }

// The floor keeps the same three fields as byte vectors and hands out copies.
using Fields = std::array<std::vector<uint8_t>, 3>;

Fields FieldsOf(uint32_t id) {
  // These must stay the same three words as in Message, or subject and floor no longer carry equal
  // data.
  const uint32_t words[3] = {id, id ^ 0x5A5A5A5Au, 0xC0DE0000u + (id & 0xFFFFu)};
  Fields f;
  for (int i = 0; i < 3; ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&words[i]);
    f[static_cast<size_t>(i)].assign(bytes, bytes + sizeof(uint32_t));
  }
  return f;
}

class FloorTable {
 public:
  void Insert(uint32_t id, const Fields& fields) {
    std::unique_lock lock(mutex_);
    // An id already held keeps its old fields, since emplace does not overwrite.
    map_.emplace(id, fields);
  }
  Fields Find(uint32_t id) {
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    // The copy is made while the shared lock is still held, so a writer cannot change the entry
    // under it. An unknown id gives three empty vectors.
    return it != map_.end() ? it->second : Fields{};
  }
  Fields Remove(uint32_t id) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return Fields{};
    // The fields are moved out first because erase destroys the entry.
    Fields taken = std::move(it->second);
    map_.erase(it);
    return taken;
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<uint32_t, Fields> map_;
};

// Ids spread over the held range in a fixed scattered order, the same for
// subject and floor.
uint32_t Probe(uint64_t step, uint32_t held) {
  // The product is taken in 64 bits, and the result lies in 1..held, the ids inserted. With held
  // 1000, step 1 gives 761 + 1 = 762 and step 2 gives 523. held must not be 0.
  return static_cast<uint32_t>((step * 2654435761u) % held) + 1;
}

void BM_Find(benchmark::State& state) {
  const auto held = static_cast<uint32_t>(state.range(0));
  MessageQueue table(3);
  for (uint32_t id = 1; id <= held; ++id) table.Insert(Message(id));
  std::vector<ByteBuffer> keys;
  // Keys are made ahead so that the timed loop pays only for the lookup. At 100000 held, at most
  // 4096 different ids are therefore probed.
  for (uint32_t i = 0; i < 4096; ++i) keys.push_back(Key(Probe(i, held)));
  uint64_t step = 0;
  for (auto _ : state) {
    // 4096 is a power of two, so the mask wraps the index: step 4096 reads key 0 again.
    ServiceMessage found = table.Find(0, keys[step++ & 4095]);
    benchmark::DoNotOptimize(found.PeekField(2));
  }
}

void BM_Find_Floor(benchmark::State& state) {
  const auto held = static_cast<uint32_t>(state.range(0));
  FloorTable table;
  for (uint32_t id = 1; id <= held; ++id) table.Insert(id, FieldsOf(id));
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < 4096; ++i) keys.push_back(Probe(i, held));
  uint64_t step = 0;
  for (auto _ : state) {
    Fields found = table.Find(keys[step++ & 4095]);
    benchmark::DoNotOptimize(found[2].data());
  }
}

// One Insert of a message not held, then its Remove: the table stays at its size.
void BM_InsertRemove(benchmark::State& state) {
  const auto held = static_cast<uint32_t>(state.range(0));
  MessageQueue table(3);
  for (uint32_t id = 1; id <= held; ++id) table.Insert(Message(id));
  // Ids 1 to held are taken, so held + 1 is the first free one.
  const ServiceMessage extra = Message(held + 1);
  const ByteBuffer key = Key(held + 1);
  for (auto _ : state) {
    table.Insert(extra);
    ServiceMessage taken = table.Remove(0, key);
    benchmark::DoNotOptimize(taken.PeekField(1));
  }
}

void BM_InsertRemove_Floor(benchmark::State& state) {
  const auto held = static_cast<uint32_t>(state.range(0));
  FloorTable table;
  for (uint32_t id = 1; id <= held; ++id) table.Insert(id, FieldsOf(id));
  const Fields extra = FieldsOf(held + 1);
  for (auto _ : state) {
    table.Insert(held + 1, extra);
    Fields taken = table.Remove(held + 1);
    benchmark::DoNotOptimize(taken[1].data());
  }
}

// Subject and floor need the same arguments, because the reporter pairs them by name, such as
// BM_Find/1000 with BM_Find_Floor/1000.
BENCHMARK(BM_Find)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Find_Floor)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(BM_InsertRemove)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(BM_InsertRemove_Floor)->Arg(1)->Arg(1000)->Arg(100000);

}  // namespace

PCS_BENCHMARK_MAIN();
