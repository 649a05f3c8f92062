// Test support for the stream cache: an element that counts its live
// instances and a producer of numbered elements, pulled through fetch.
#ifndef CORVEL_STREAM_CACHE_TEST_SUPPORT_HPP
#define CORVEL_STREAM_CACHE_TEST_SUPPORT_HPP

#include <cstdint>
#include <stdexcept>

#include "StreamCache.hpp"

namespace Corvel::Testing {

// An element holding its stream number. `live` counts instances, so a test
// can check that every element ever constructed was destroyed.
struct Element {
  static inline std::int64_t live = 0;
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::uint64_t number = kEmpty;

  Element() { ++live; }
  explicit Element(std::uint64_t n) : number(n) { ++live; }
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  Element(Element&& other) noexcept : number(other.number) {
    other.number = kEmpty;
    ++live;
  }
  Element& operator=(Element&& other) noexcept {
    number = other.number;
    other.number = kEmpty;
    return *this;
  }
  ~Element() { --live; }
};

struct Producer;

// The cache's fetch: asks the producer for one more element.
struct ProducerFetch {
  Producer* producer;
  void operator()() const;
};

using TestCache = StreamCache<Element, ProducerFetch>;
using TestIterator = TestCache::RefCountedIterator;

// Pushes elements 0, 1, .., length - 1 into its cache, one per fetch; throws
// std::runtime_error from the fetch that would produce element `throwAt`.
// A failed push is retried by the next fetch unless it appended the element.
struct Producer {
  std::uint64_t length;
  std::uint64_t produced = 0;
  std::uint64_t fetchCalls = 0;
  std::uint64_t throwAt = kNone;
  TestCache* cache = nullptr;

  void fetch() {
    ++fetchCalls;
    if (produced == throwAt) throw std::runtime_error("producer failed");
    if (produced >= length) return;
    Element element(produced);
    const auto mark = cache->markBeforePush();
    try {
      cache->push(std::move(element));
    } catch (...) {
      if (cache->appendedSince(mark)) ++produced;  // consumed all the same
      throw;
    }
    ++produced;
  }
};

inline void ProducerFetch::operator()() const {
  producer->fetch();
}

// A cache wired to a producer of `length` elements.
struct ProducedCache {
  explicit ProducedCache(std::uint64_t length) : producer{length}, cache(ProducerFetch{&producer}) {
    producer.cache = &cache;
  }
  Producer producer;
  TestCache cache;
};

}  // namespace Corvel::Testing

#endif  // CORVEL_STREAM_CACHE_TEST_SUPPORT_HPP
