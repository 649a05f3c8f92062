// Where a call into the host comes from, for the test control: a digest of
// the return addresses of the few frames that called it, so that one call
// site reached along two paths (a plugin's helper called from two places)
// counts as two.
#ifndef CORVEL_CALL_PATH_HPP
#define CORVEL_CALL_PATH_HPP

#include <execinfo.h>

#include <cstdint>

namespace Corvel::CheckControl {

// How many callers make a call path.
inline constexpr int kCallPathDepth = 4;

// The call path of the function that calls this, `skipped` frames above
// it left out (this one's own is never counted). Walks the stack with the
// unwinder: slow, for recording only. Allocates nothing once backtrace(3)
// has been called once in the process.
inline std::uint64_t callPath(int skipped) {
  void* frames[kCallPathDepth + 8];
  const int depth = backtrace(frames, kCallPathDepth + 1 + skipped);
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (int i = 1 + skipped; i < depth; ++i) {
    digest = (digest ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 0x100000001b3ULL;
  }
  return digest;
}

// The call path that begins at `caller`, a return address the caller of an
// allocation function saw (its __builtin_return_address(0)): the same
// whether or not the compiler inlined or tail-called the frames between,
// which the fixed count of callPath cannot know. Falls back to
// callPath(skipped) when `caller` is not among the first frames.
inline std::uint64_t callPathFrom(const void* caller, int skipped) {
  constexpr int kSearched = 4;  // frames in which `caller` may stand
  void* frames[kCallPathDepth + kSearched];
  const int depth = backtrace(frames, kCallPathDepth + kSearched);
  for (int start = 0; start < kSearched && start < depth; ++start) {
    if (frames[start] != caller) continue;
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (int i = start; i < depth && i < start + kCallPathDepth; ++i) {
      digest = (digest ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 0x100000001b3ULL;
    }
    return digest;
  }
  return callPath(skipped);
}

}  // namespace Corvel::CheckControl

#endif  // CORVEL_CALL_PATH_HPP
