// libFuzzer target: the stream cache against its model, with every choice of
// the run (the producer's length, each operation and its iterators) taken
// from the input bytes. A broken promise aborts with its description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "StreamCacheModel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t next = 1;
  const auto choose = [&](unsigned n) -> unsigned {
    const unsigned choice = next < size ? data[next] % n : 0;
    ++next;
    return choice;
  };
  const std::uint64_t length = data[0] % 48;
  const std::uint64_t steps = (size - 1) / 4;  // each step takes four choices
  if (const auto failure = Corvel::Testing::checkCacheModel(length, steps, choose)) {
    std::fprintf(stderr, "length %llu: %s\n", static_cast<unsigned long long>(length),
                 failure->c_str());
    std::abort();
  }
  return 0;
}
