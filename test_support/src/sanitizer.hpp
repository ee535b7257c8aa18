#pragma once
// Whether a sanitizer with its own allocator and interceptors is linked in.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORVIK_THREAD_SANITIZER)
#define TEST_SUPPORT_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TEST_SUPPORT_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef TEST_SUPPORT_SANITIZER_ALLOCATOR
#define TEST_SUPPORT_SANITIZER_ALLOCATOR 0
#endif
