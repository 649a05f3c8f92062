// The stream framework alone: iterators walking a cache of a trivial element
// produced on demand. Time is per element; "capacity" is the largest ring
// the walk reached.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "StreamCache.hpp"

namespace {

struct Producer;

struct Fetch {
  Producer* producer;
  void operator()() const;
};

using Cache = Corvel::StreamCache<std::uint64_t, Fetch>;

struct Producer {
  std::uint64_t next = 0;
  std::uint64_t length;
  Cache* cache = nullptr;
};

void Fetch::operator()() const {
  if (producer->next < producer->length) producer->cache->push(producer->next++);
}

constexpr std::uint64_t kElements = 1 << 20;

// kElements numbers produced on demand into a cache, the first one already
// there (as a node's prefetch leaves it).
struct Stream {
  Stream() : cache(Fetch{&producer}) {
    producer.cache = &cache;
    cache.push(producer.next++);
  }
  Producer producer{0, kElements};
  Cache cache;
};

// `walkers` iterators in lock-step, each reading every element.
void LockStep(benchmark::State& state) {
  const auto walkers = static_cast<std::size_t>(state.range(0));
  std::uint64_t capacity = 0;
  for (auto _ : state) {
    Stream stream;
    Cache& cache = stream.cache;
    std::vector<Cache::RefCountedIterator> iterators(walkers, cache.begin());
    std::uint64_t sum = 0;
    for (;;) {
      bool ended = false;
      for (auto& it : iterators) {
        const std::uint64_t* value = it.dereference();
        if (value == nullptr) {
          ended = true;
          break;
        }
        sum += *value;
        it.increment();
      }
      if (ended) break;
      if (cache.slotCount() > capacity) capacity = cache.slotCount();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kElements));
  state.counters["capacity"] = static_cast<double>(capacity);
}
BENCHMARK(LockStep)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// One iterator `lag` elements behind another.
void Lagging(benchmark::State& state) {
  const auto lag = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t capacity = 0;
  for (auto _ : state) {
    Stream stream;
    Cache& cache = stream.cache;
    Cache::RefCountedIterator leader = cache.begin();
    Cache::RefCountedIterator follower = cache.begin();
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < lag; ++i) {
      sum += *leader.dereference();
      leader.increment();
    }
    while (const std::uint64_t* value = leader.dereference()) {
      sum += *value + *follower.dereference();
      leader.increment();
      follower.increment();
      if (cache.slotCount() > capacity) capacity = cache.slotCount();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kElements));
  state.counters["capacity"] = static_cast<double>(capacity);
}
BENCHMARK(Lagging)->Arg(1)->Arg(16)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
