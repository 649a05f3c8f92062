// corvel-run's own definition of pthread_create, which the dynamic loader
// binds plugins to (the program exports it) ahead of the C library's: a
// thread that plugin code starts, directly or through std::thread, gets an
// alternate signal stack and names who started it, so that a crash or a
// stack overflow in it is reported for that node (FaultHandler.hpp). The
// C library's pthread_create makes every thread.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

#include "FaultHandler.hpp"
#include "SanitizerDetection.hpp"

// AddressSanitizer and ThreadSanitizer define pthread_create in the program
// too, to follow every thread; a definition here would take its place and
// hide the threads from them. Their builds go without it: plugin threads
// are then reported unnamed, and an overflow in one is not reported.
#if !defined(CORVEL_ASAN) && !defined(CORVEL_TSAN)

// The C library's declaration names its parameters in its own reserved words.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  // The next definition after the program's: the C library's.
  static const auto create =
      reinterpret_cast<Corvel::Host::ThreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  if (create == nullptr) return EAGAIN;
  return Corvel::Host::startThread(create, thread, attributes, start, argument);
}

#endif
