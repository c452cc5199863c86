#include "pcs/common/ptr_list.h"

#include "pcs/common/allocation.h"

namespace pcs {

int PtrList::Append(void* payload) { return AppendNode(payload) != nullptr ? 1 : 0; }

PtrListNode* PtrList::AppendNode(void* payload) {
  if (payload == nullptr) return nullptr;
  PtrListNode* node = NewObject<PtrListNode>(PtrListNode{payload, nullptr, nullptr});
  if (node == nullptr) return nullptr;
  Link(node);
  return node;
}

void PtrList::Link(PtrListNode* node) {
  node->previous = last_;
  node->next = nullptr;
  if (last_ != nullptr) {
    last_->next = node;
  } else {
    first_ = node;
  }
  last_ = node;
  ++count_;
}

void* PtrList::RemoveFirst() {
  if (first_ == nullptr) return nullptr;
  void* payload = first_->payload;
  Unlink(first_);
  return payload;
}

void* PtrList::RemoveLast() {
  if (last_ == nullptr) return nullptr;
  void* payload = last_->payload;
  Unlink(last_);
  return payload;
}

void PtrList::Unlink(PtrListNode* node) {
  if (node == nullptr) return;
  Detach(node);
  delete node;
}

void PtrList::Detach(PtrListNode* node) {
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    first_ = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    last_ = node->previous;
  }
  node->previous = nullptr;
  node->next = nullptr;
  --count_;
}

int PtrList::UnlinkPayload(const void* payload) {
  for (PtrListNode* node = first_; node != nullptr; node = node->next) {
    if (node->payload == payload) {
      Unlink(node);
      // The node is freed now, so the loop must not go on to read its next pointer.
      return 1;
    }
  }
  return 0;
}

void PtrList::FreeNodes() {
  while (last_ != nullptr) {
    PtrListNode* node = last_;
    // The link is read before its node is deleted.
    last_ = node->previous;
    delete node;
  }
  first_ = nullptr;
  count_ = 0;
}

}  // namespace pcs
