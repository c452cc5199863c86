// pcs/common/common.h
//
// The containers every layer builds on: the byte string and the byte buffer,
// the pointer list, the service message, and the one road to the heap
// (allocation.h). None of them is thread-safe; their users guard them.
//
// How the functions of this folder answer: 1 for success or yes, 0 for
// failure or no; a pointer, null on failure or when there is none; a count as
// it is. Where a value could not be made, the result is the type's null or
// empty state (the null ByteBuffer, a ByteString with Text() null or empty,
// the empty ServiceMessage). Nothing throws and nothing answers -1.
#pragma once
