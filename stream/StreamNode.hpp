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
// Threads: no lock of its own; calls into one node must not overlap.
#ifndef CORVEL_STREAM_NODE_HPP
#define CORVEL_STREAM_NODE_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ComplexTypeWrapper.hpp"
#include "CorvelHostClasses.hpp"
#include "HolderList.hpp"
#include "StreamCache.hpp"

namespace Corvel {

// The observer policy of every node in this system: adds no behaviour.
struct DefaultObserver {};

// Requires: Alg has a constructor from Plugin::Settings&, open(), and
// produce(Cache&), which pushes at most one element per call.
template <class Alg, class Observer, std::size_t OutputCount>
class StreamNode {
 public:
  // The cache's fetch: makes `node`'s algorithm produce into `node`'s cache.
  // Always points at the node that owns the cache holding it.
  struct IterateFunc {
    StreamNode* node;
    void operator()() const { node->algorithm->produce(node->cache); }
  };

  using Cache = StreamCache<ByteBlockElement, IterateFunc>;
  using Iterator = typename Cache::RefCountedIterator;
  static constexpr std::size_t kOutputCount = OutputCount;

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

}  // namespace Corvel

#endif  // CORVEL_STREAM_NODE_HPP
