// Which sanitizer this translation unit is built with, as CORVEL_ASAN and
// CORVEL_TSAN, the same way under clang (__has_feature) and gcc
// (__SANITIZE_*__).
#ifndef CORVEL_SANITIZER_DETECTION_HPP
#define CORVEL_SANITIZER_DETECTION_HPP

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEL_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CORVEL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(CORVEL_ASAN)
#define CORVEL_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(CORVEL_TSAN)
#define CORVEL_TSAN 1
#endif

#endif  // CORVEL_SANITIZER_DETECTION_HPP
