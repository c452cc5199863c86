// pcs/common/ptr_list.h
//
// A doubly linked list of untyped pointers. It owns the nodes it makes, never
// the payloads; a null payload is never stored. Not thread-safe: its user guards it.
#pragma once

#include <cstdint>

namespace pcs {

struct PtrListNode {
  void* payload;
  PtrListNode* previous;
  PtrListNode* next;
};

class PtrList {
 public:
  PtrList() = default;
  ~PtrList() { FreeNodes(); }
  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;

  // Adds a node at the end; 0, with the list unchanged, when the payload is
  // null or the node cannot be allocated.
  int Append(void* payload);
  // The same, answering the new node (null on failure) so that its owner can
  // unlink it later without a search.
  PtrListNode* AppendNode(void* payload);

  // Unlink and free the first (last) node and answer its payload; null when empty.
  void* RemoveFirst();
  void* RemoveLast();

  // Unlinks and frees a node of this list.
  void Unlink(PtrListNode* node);
  // Adds at the end a node that its caller keeps, its payload set and not
  // null. Needs no memory, so it cannot fail. The caller takes it out again
  // with Detach, before the list is destroyed or its nodes freed.
  void Link(PtrListNode* node);
  // Unlinks a node of this list without freeing it.
  void Detach(PtrListNode* node);

  // Unlinks the first node that carries `payload`; 1 when there was one.
  int UnlinkPayload(const void* payload);

  // Frees every node, last to first; the payloads are left alone.
  void FreeNodes();

  PtrListNode* First() const { return first_; }
  PtrListNode* Last() const { return last_; }
  uint32_t Count() const { return count_; }

 private:
  PtrListNode* first_ = nullptr;
  PtrListNode* last_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace pcs
