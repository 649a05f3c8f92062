// Corvel::StreamNode: the state of one producing node. It owns the node's
// algorithm and the cache that receives the algorithm's elements, starts the
// algorithm on first use and hands out iterators over the cache.
//
// Life: built (algorithm made from the settings, file not open, cache empty)
// -> initialized (by the first initialize(), directly or through begin():
// the algorithm is opened once and the first element prefetched) ->
// destroyed. A node never goes back to built.
//
// The prefetch and the held begin iterator work together: every begin()
// taken while the holder list given to the first initialize() is alive
// starts at the stream's first element.
//
// A node whose algorithm has inputs (a transform: Alg derives from
// Algorithm<std::tuple<In...>>) is the specialization below: it reads
// nothing before a consumer asks, so its run opens the algorithm without a
// prefetch, and each iterator starts at the stream's first element on its
// first use.
//
// Threads: no lock of its own; calls into one node must not overlap.
#ifndef CORVEL_STREAM_NODE_HPP
#define CORVEL_STREAM_NODE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ComplexTypeWrapper.hpp"
#include "CorvelHostClasses.hpp"
#include "HolderList.hpp"
#include "StreamCache.hpp"

namespace Corvel {

// The observer policy of every node in this system: adds no behaviour.
struct DefaultObserver {};

// The value type of an algorithm's outputs: Alg::Output, or CVPByteBlock.
template <class Alg>
struct OutputOf {
  using type = CVPByteBlock;
};
template <class Alg>
requires requires {
  typename Alg::Output;
}
struct OutputOf<Alg> {
  using type = typename Alg::Output;
};

// The cache element that holds one value of the host's value type T, and
// the address of the value in it that a dereference hands out.
template <class T>
struct CacheElement;
template <>
struct CacheElement<CVPByteBlock> {
  using type = ByteBlockElement;
};
template <>
struct CacheElement<std::string> {
  using type = std::string;
};
inline const CVPByteBlock* valueAddress(const ByteBlockElement& element) {
  return &element.get();
}
inline const std::string* valueAddress(const std::string& element) {
  return &element;
}

// The tuple of an algorithm's input types: Alg::Inputs, or none.
template <class Alg>
struct InputsOf {
  using type = std::tuple<>;
};
template <class Alg>
requires requires {
  typename Alg::Inputs;
}
struct InputsOf<Alg> {
  using type = typename Alg::Inputs;
};
template <class Alg>
inline constexpr std::size_t kInputCountOf = std::tuple_size_v<typename InputsOf<Alg>::type>;

// Requires: Alg has a constructor from Plugin::Settings&, open(), and
// produce(Cache&), which pushes at most one element per call.
template <class Alg, class Observer, std::size_t OutputCount,
          bool HasInputs = (kInputCountOf<Alg> > 0)>
class StreamNode {
 public:
  // The cache's fetch: makes `node`'s algorithm produce into `node`'s cache.
  // Always points at the node that owns the cache holding it.
  struct IterateFunc {
    StreamNode* node;
    void operator()() const { node->algorithm->produce(node->cache); }
  };

  using AlgorithmType = Alg;
  using Output = typename OutputOf<Alg>::type;
  using Cache = StreamCache<typename CacheElement<Output>::type, IterateFunc>;
  using Iterator = typename Cache::RefCountedIterator;
  static constexpr std::size_t kOutputCount = OutputCount;
  static constexpr std::size_t kInputCount = 0;

  // Builds the algorithm from `settings`; exceptions from it leave with
  // nothing else built.
  explicit StreamNode(Plugin::Settings& settings)
      : algorithm(std::make_unique<Alg>(settings)), cache(IterateFunc{this}) {}

  // Takes over `other`'s state; the cache's fetch is bound to this node.
  // `other` is left without algorithm and slots. Requires: no iterator on
  // `other`'s cache.
  StreamNode(StreamNode&& other)
      : initialized(other.initialized),
        initializers(std::move(other.initializers)),
        holders(std::move(other.holders)),
        algorithm(std::move(other.algorithm)),
        cache(std::move(other.cache), IterateFunc{this}) {}

  StreamNode(const StreamNode&) = delete;
  StreamNode& operator=(const StreamNode&) = delete;
  StreamNode& operator=(StreamNode&&) = delete;

  // Fields go in reverse order: cache (every value in it), algorithm (its
  // file), holders, auxiliaryCallback, initializers.
  ~StreamNode() = default;

  // The first call opens the algorithm, prefetches the first element and
  // appends to `list` an owner of an iterator on it, so that it stays cached
  // while `list` lives. Later calls do nothing. `initialized` is set first:
  // a failure later on is not retried.
  void initialize(HolderList& list) {
    if (initialized) return;
    initialized = true;
    for (auto& initializer : initializers) initializer(list);
    algorithm->open();
    if (!cache.hasSlots()) IterateFunc{this}();
    list.add(new Iterator(begin()));
  }

  // An iterator on the oldest element the cache retains (holding a reference
  // on it), or the end iterator when the cache holds nothing; initializes the
  // node first if needed.
  Iterator begin() {
    HolderList local;
    if (!initialized) initialize(local);
    return cache.begin();
  }

  // The end iterator of this node's cache; it holds no reference.
  Iterator end() { return Iterator(&cache, kNone); }

  bool isInitialized() const { return initialized; }
  const Cache& streamCache() const { return cache; }
  const Alg* streamAlgorithm() const { return algorithm.get(); }

 private:
  bool initialized = false;
  // The hooks of a node type that needs more than its algorithm: work run
  // once, in order, by the first initialize() with that call's holder list,
  // before the algorithm opens; a callable of its own; and objects that live
  // as long as the node. FileStreamer uses none of them.
  std::vector<std::function<void(HolderList&)>> initializers;
  std::function<void()> auxiliaryCallback;
  HolderList holders;
  std::unique_ptr<Alg> algorithm;
  Cache cache;
};

// The stream node of a transform: its algorithm reads its inputs in its
// produce step, so nothing is read before a consumer asks.
//
// Life: built -> connected (connectInputs, in the node's run: the
// algorithm takes its input iterators) -> initialized (initialize(): the
// algorithm is opened, nothing is read) -> destroyed.
//
// Iterators. begin() gives an iterator that waits: it stands before the
// stream's first element without holding any. Its first use (increment,
// dereference, an end test) makes the node fetch the first element, once
// for all its iterators, and puts it there. While any iterator still waits,
// the node holds the first element, so that it stays cached for them; the
// last one to start (or to be destroyed unstarted) lets go of it. A fetch
// that throws leaves the iterator waiting, and the next use fetches again.
template <class Alg, class Observer, std::size_t OutputCount>
class StreamNode<Alg, Observer, OutputCount, true> {
 public:
  struct IterateFunc {
    StreamNode* node;
    void operator()() const { node->algorithm->produce(node->cache); }
  };

  using AlgorithmType = Alg;
  using Output = typename OutputOf<Alg>::type;
  using Cache = StreamCache<typename CacheElement<Output>::type, IterateFunc>;
  using CacheIterator = typename Cache::RefCountedIterator;
  static constexpr std::size_t kOutputCount = OutputCount;
  static constexpr std::size_t kInputCount = kInputCountOf<Alg>;

  // A consumer's position: waiting for the first element (`waiting` names
  // the node, `at` is empty), or started (`waiting` is null, `at` is a
  // position in the cache, as a source's iterator is).
  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(StreamNode* node) : waiting(node) { ++node->unstarted; }
    explicit Iterator(CacheIterator position) : at(std::move(position)) {}

    Iterator(const Iterator& other) : waiting(other.waiting), at(other.at) {
      if (waiting != nullptr) ++waiting->unstarted;
    }
    Iterator(Iterator&& other) noexcept
        : waiting(std::exchange(other.waiting, nullptr)), at(std::move(other.at)) {}
    Iterator& operator=(const Iterator& other) {
      if (this == &other) return *this;
      if (other.waiting != nullptr) ++other.waiting->unstarted;
      leave();
      waiting = other.waiting;
      at = other.at;
      return *this;
    }
    Iterator& operator=(Iterator&& other) noexcept {
      if (this == &other) return *this;
      leave();
      waiting = std::exchange(other.waiting, nullptr);
      at = std::move(other.at);
      return *this;
    }
    ~Iterator() { leave(); }

    // As the cache iterator's, after starting.
    void increment() {
      start();
      at.increment();
    }
    auto* dereference() {
      start();
      return at.dereference();
    }
    // Starts this iterator; then whether both stand at one position of one
    // cache (one that still waits stands at the first element).
    bool equals(const Iterator& other) {
      start();
      return at.equals(other.waiting != nullptr ? other.waiting->first : other.at);
    }

    bool isWaiting() const { return waiting != nullptr; }
    const CacheIterator& position() const { return at; }

   private:
    // Fetches the first element if no iterator did, and stands on it.
    void start() {
      if (waiting == nullptr) return;
      waiting->fetchFirst();
      at = waiting->first;
      leave();
    }
    void leave() noexcept {
      if (waiting == nullptr) return;
      StreamNode* node = std::exchange(waiting, nullptr);
      if (--node->unstarted == 0) node->first = CacheIterator();
    }

    StreamNode* waiting = nullptr;  // not owned
    CacheIterator at;
  };

  // Builds the algorithm from `settings`; exceptions from it leave with
  // nothing else built.
  explicit StreamNode(Plugin::Settings& settings)
      : algorithm(std::make_unique<Alg>(settings)), cache(IterateFunc{this}) {}

  // Takes over `other`'s state. Requires: no iterator on `other`.
  StreamNode(StreamNode&& other)
      : initialized(other.initialized),
        firstFetched(other.firstFetched),
        algorithm(std::move(other.algorithm)),
        cache(std::move(other.cache), IterateFunc{this}) {}

  StreamNode(const StreamNode&) = delete;
  StreamNode& operator=(const StreamNode&) = delete;
  StreamNode& operator=(StreamNode&&) = delete;

  // Fields go in reverse order: the held first element, the cache, the
  // algorithm (which holds only the host's input handles).
  ~StreamNode() = default;

  // The algorithm takes its input iterators: the host's code on failure.
  CVPError connectInputs(CVPNode node) { return algorithm->connectInputs(node); }

  // The first call opens the algorithm; it reads nothing. Later calls do
  // nothing; a failure is not retried. `list` is not used: a transform holds
  // no element during its run.
  void initialize(HolderList& /*list*/) {
    if (initialized) return;
    initialized = true;
    algorithm->open();
  }

  // An iterator that waits for the stream's first element; initializes the
  // node first if needed.
  Iterator begin() {
    HolderList local;
    if (!initialized) initialize(local);
    return Iterator(this);
  }

  // The end iterator of this node's cache; it holds no reference.
  Iterator end() { return Iterator(CacheIterator(&cache, kNone)); }

  bool isInitialized() const { return initialized; }
  const Cache& streamCache() const { return cache; }
  const Alg* streamAlgorithm() const { return algorithm.get(); }
  // Iterators that wait for the first element.
  std::uint64_t waitingIterators() const { return unstarted; }

 private:
  // The first element, once: a fetch unless the cache holds one already
  // (a fetch that threw after appending it), and a hold on it.
  void fetchFirst() {
    if (firstFetched) return;
    if (!cache.hasSlots()) IterateFunc{this}();
    first = cache.begin();
    firstFetched = true;
  }

  bool initialized = false;
  bool firstFetched = false;
  std::uint64_t unstarted = 0;  // iterators that wait
  std::unique_ptr<Alg> algorithm;
  Cache cache;
  CacheIterator first;  // on the first element while an iterator waits
};

}  // namespace Corvel

#endif  // CORVEL_STREAM_NODE_HPP
