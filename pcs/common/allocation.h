// pcs/common/allocation.h
//
// The one road to the heap for the library's containers: allocation never
// throws, a failure is a null result. A test can make a chosen allocation of
// its own thread fail (FailAllocationAfter) to reach the documented failure
// states without exhausting memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace pcs {

// 1 when the calling thread's next allocation was chosen to fail; counts
// down otherwise. Only the allocation functions below ask it.
int AllocationShouldFail();

// Makes the calling thread's allocation number `skip` from now (0: the next
// one) fail, once. A negative value turns the injection off.
void FailAllocationAfter(long skip);

// 1 while the failure chosen by FailAllocationAfter has not happened yet:
// a test that fails each allocation of an operation in turn is done once the
// operation ends with its failure still pending.
int AllocationFailurePending();

template <class T, class... Args>
T* NewObject(Args&&... args) {
  if (AllocationShouldFail()) return nullptr;
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

// Value-initialised elements (zero for bytes); null on failure. Released with delete[].
template <class T>
T* NewArray(size_t count) {
  if (AllocationShouldFail()) return nullptr;
  return new (std::nothrow) T[count]();
}

// A copy of a NUL-terminated text, released with delete[]; null on failure.
inline char* NewTextCopy(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = NewArray<char>(length + 1);
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace pcs
