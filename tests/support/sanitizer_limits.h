// tests/support/sanitizer_limits.h
//
// What the sanitizer builds cannot judge. ThreadSanitizer stops seeing the
// synchronisation of a thread that unwinds out of a cancelled blocking call
// (poll, recv): every lock it takes while unwinding then looks unsynchronised.
// Tests that end threads inside such calls are left out of that build (not
// skipped at run time: the suite treats a skipped test as a failure).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define PCS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PCS_THREAD_SANITIZER 1
#endif
#endif
