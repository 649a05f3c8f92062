// A model-based checker for the stream cache: drives several iterators over
// one cache with a sequence of operations chosen by the caller (a random
// generator in the tests, the input bytes under a fuzzer) and compares the
// cache after every step with a small independent model of its promises:
//   - every iterator reads the producer's elements in order, one at a time;
//   - every retained slot's refCount is the number of iterators on it;
//   - capacity is 0 without slots, else 4 * 2^k, and a push that does not
//     grow the ring compacts it: it frees a ring with nothing live, shrinks
//     one step a ring of more than 4 slots less than half of which are live
//     (from the oldest element an iterator stands on to the newest; every
//     retained one before the first begin), and leaves it as it is
//     otherwise;
//   - nothing an iterator stands on is released, the ring holds consecutive
//     elements ending at the newest one produced, and only as many element
//     objects are alive as the ring has slots;
//   - elements are produced only when an iterator needs one (or a direct
//     fetch asks), and each exactly once;
//   - when every iterator and the cache are gone, every element is too.
#ifndef CORVEL_STREAM_CACHE_MODEL_HPP
#define CORVEL_STREAM_CACHE_MODEL_HPP

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "StreamCacheTestSupport.hpp"

namespace Corvel::Testing {

// Runs `steps` operations; `choose(n)` returns a choice in [0, n). Returns
// the first broken promise, described with the step that broke it.
template <class Choose>
std::optional<std::string> checkCacheModel(std::uint64_t length, std::uint64_t steps,
                                           Choose&& choose);

namespace detail {

struct ModelIterator {
  enum class State { OnElement, AtEnd, Empty } state = State::Empty;
  std::uint64_t number = 0;   // element stood on, when OnElement
  std::uint64_t pending = 0;  // increments not carried out yet
};

class CacheModel {
 public:
  static constexpr std::size_t kIterators = 4;

  explicit CacheModel(std::uint64_t length) : length_(length) { data_.emplace(length); }

  // Carries out operation `op` (of kOperations) on iterator slots a and b.
  static constexpr unsigned kOperations = 11;
  void apply(unsigned op, std::size_t a, std::size_t b, unsigned steps) {
    TestCache& cache = data_->cache;
    std::optional<TestIterator>& realA = real_[a];
    std::optional<ModelIterator>& modelA = model_[a];
    switch (op) {
      case 0: {  // a direct fetch, as a node's prefetch
        describe("fetch");
        const std::uint64_t capacityBefore = cache.slotCount();
        const std::uint64_t producedBefore = data_->producer.produced;
        data_->producer.fetch();
        produced_ = std::min(produced_ + 1, length_);
        if (data_->producer.produced != producedBefore && capacityBefore != 0) {
          checkCompacted(capacityBefore);
        }
        break;
      }
      case 1:  // begin
        describe("begin into " + std::to_string(a));
        modelA = expectedBegin();
        realA = cache.begin();
        break;
      case 2:  // copy construction
      case 3:  // move construction
        if (!real_[b] || a == b) return;
        describe((op == 2 ? "copy " : "move ") + std::to_string(b) + " into new " +
                 std::to_string(a));
        realA.reset();
        modelA = *model_[b];
        if (op == 2) {
          realA.emplace(*real_[b]);
        } else {
          realA.emplace(std::move(*real_[b]));
          model_[b] = ModelIterator{ModelIterator::State::Empty};
        }
        break;
      case 4:  // copy assignment (onto itself too)
      case 5:  // move assignment
        if (!realA || !real_[b]) return;
        describe((op == 4 ? "copy-assign " : "move-assign ") + std::to_string(b) + " to " +
                 std::to_string(a));
        if (op == 4) {
          *realA = *real_[b];
          modelA = *model_[b];
        } else if (a != b) {
          *realA = std::move(*real_[b]);
          modelA = *model_[b];
          model_[b] = ModelIterator{ModelIterator::State::Empty};
        } else {
          return;  // self-move leaves an unspecified (but valid) iterator
        }
        break;
      case 6:  // increment 1 to 3 times
        if (!realA) return;
        describe("increment " + std::to_string(a) + " by " + std::to_string(steps));
        for (unsigned i = 0; i < steps; ++i) realA->increment();
        if (modelA->state == ModelIterator::State::OnElement) modelA->pending += steps;
        break;
      case 7: {  // dereference
        if (!realA) return;
        describe("dereference " + std::to_string(a));
        const Element* element = realA->dereference();
        syncModel(*modelA);
        const bool on = modelA->state == ModelIterator::State::OnElement;
        if (on != (element != nullptr)) fail("dereference gave the wrong presence of a value");
        if (on && element->number != modelA->number) {
          fail("dereference read element " + std::to_string(element->number) + ", expected " +
               std::to_string(modelA->number));
        }
        break;
      }
      case 8: {  // the end test
        if (!realA) return;
        describe("is-end " + std::to_string(a));
        const bool end = realA->equals(TestIterator(&cache, kNone));
        syncModel(*modelA);
        if (end != (modelA->state == ModelIterator::State::AtEnd)) fail("wrong end test");
        break;
      }
      case 9: {  // equality, syncing a only
        if (!realA || !real_[b]) return;
        describe("equals " + std::to_string(a) + " " + std::to_string(b));
        const bool equal = realA->equals(*real_[b]);
        syncModel(*modelA);
        const ModelIterator& other = *model_[b];
        bool expected = modelA->state == other.state;
        if (expected && modelA->state == ModelIterator::State::OnElement) {
          expected = modelA->number == other.number;
        }
        if (equal != expected) fail("wrong equality");
        break;
      }
      default:  // destroy
        if (!realA) return;
        describe("destroy " + std::to_string(a));
        realA.reset();
        modelA.reset();
        break;
    }
    checkInvariants();
  }

  // Destroys every iterator, then the cache; every element must be gone.
  void finish() {
    describe("destroying every iterator and the cache");
    for (auto& iterator : real_) iterator.reset();
    data_.reset();
    if (Element::live != liveBefore_) fail("elements outlived their cache");
  }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void describe(std::string step) { step_ = std::move(step); }

  void fail(const std::string& what) {
    if (!failure_) failure_ = "after \"" + step_ + "\": " + what;
  }

  // What begin must give: the end without slots; element 0 before the first
  // begin; else the oldest element an iterator stands on, or the newest.
  ModelIterator expectedBegin() const {
    const TestCache& cache = data_->cache;
    if (!cache.hasSlots()) return {ModelIterator::State::AtEnd};
    if (!cache.isStarted()) return {ModelIterator::State::OnElement, 0};
    std::optional<std::uint64_t> oldest;
    for (const auto& iterator : model_) {
      if (iterator && iterator->state == ModelIterator::State::OnElement &&
          (!oldest || iterator->number < *oldest)) {
        oldest = iterator->number;
      }
    }
    return {ModelIterator::State::OnElement, oldest ? *oldest : produced_ - 1};
  }

  // Carries out pending steps as the promise says: the target if it exists,
  // else the end; producing exactly what that needs.
  void syncModel(ModelIterator& iterator) {
    if (iterator.state != ModelIterator::State::OnElement || iterator.pending == 0) return;
    const std::uint64_t target = iterator.number + iterator.pending;
    produced_ = std::max(produced_, std::min(target + 1, length_));
    iterator.pending = 0;
    if (target < length_) {
      iterator.number = target;
    } else {
      iterator.state = ModelIterator::State::AtEnd;
    }
  }

  // After a push into a ring of `before` slots (see the opening comment).
  void checkCompacted(std::uint64_t before) {
    const TestCache& cache = data_->cache;
    const std::uint64_t capacity = cache.slotCount();
    if (capacity > before || !cache.hasSlots()) return;  // it grew, or nothing was live
    const std::uint64_t last = cache.lastIndex();
    std::uint64_t oldestLive = cache.oldestIndex();
    if (cache.isStarted()) {
      while (oldestLive <= last && cache.refCountOf(oldestLive) == 0) ++oldestLive;
    }
    const std::uint64_t live = last + 1 - oldestLive;
    const std::string counts = std::to_string(capacity) + " slots for " + std::to_string(live) +
                               " live elements, from " + std::to_string(before);
    if (live == 0) {
      fail("a push kept a ring with nothing live");
    } else if (capacity == before) {
      if (capacity > 4 && live < capacity / 2) fail("a push did not shrink the ring: " + counts);
    } else if (capacity != before / 2 || live >= capacity) {
      fail("a push shrank the ring wrongly: " + counts);
    }
  }

  void checkInvariants() {
    const TestCache& cache = data_->cache;
    if (data_->producer.produced != produced_) {
      fail("produced " + std::to_string(data_->producer.produced) + " elements, expected " +
           std::to_string(produced_));
    }
    const std::uint64_t capacity = cache.slotCount();
    if (!cache.hasSlots()) {
      if (capacity != 0) fail("capacity without slots");
    } else if (capacity < 4 || capacity % 4 != 0 || ((capacity / 4) & (capacity / 4 - 1)) != 0) {
      fail("capacity " + std::to_string(capacity) + " is not 4 * 2^k");
    }
    if (Element::live - liveBefore_ != static_cast<std::int64_t>(capacity)) {
      fail(std::to_string(Element::live - liveBefore_) + " elements alive for " +
           std::to_string(capacity) + " slots");
    }
    std::vector<std::uint64_t> standing;
    for (std::size_t i = 0; i < kIterators; ++i) {
      if (!real_[i]) continue;
      const TestIterator& real = *real_[i];
      const ModelIterator& model = *model_[i];
      switch (model.state) {
        case ModelIterator::State::Empty:
          if (real.owner() != nullptr) fail("iterator " + std::to_string(i) + " is not empty");
          break;
        case ModelIterator::State::AtEnd:
          if (real.owner() != &cache || real.currentIndex() != kNone ||
              real.targetIndex() != kNone) {
            fail("iterator " + std::to_string(i) + " is not the end iterator");
          }
          break;
        case ModelIterator::State::OnElement: {
          const std::uint64_t index = real.currentIndex();
          if (real.owner() != &cache || index == kNone || !cache.hasSlots() ||
              index < cache.oldestIndex() || index > cache.lastIndex()) {
            fail("iterator " + std::to_string(i) + " stands on a released element");
            return;
          }
          if (cache.valueAt(index).number != model.number) {
            fail("iterator " + std::to_string(i) + " stands on the wrong element");
          }
          if (real.targetIndex() - index != model.pending) {
            fail("iterator " + std::to_string(i) + " lost pending increments");
          }
          standing.push_back(index);
          break;
        }
      }
    }
    if (!cache.hasSlots()) return;
    const std::uint64_t oldest = cache.oldestIndex();
    const std::uint64_t last = cache.lastIndex();
    if (last - oldest + 1 > capacity) fail("more retained elements than slots");
    if (cache.valueAt(last).number != produced_ - 1) fail("the newest element is not retained");
    for (std::uint64_t index = oldest; index <= last; ++index) {
      const auto expected =
          static_cast<std::uint64_t>(std::count(standing.begin(), standing.end(), index));
      if (cache.refCountOf(index) != expected) {
        fail("refCount of index " + std::to_string(index) + " is " +
             std::to_string(cache.refCountOf(index)) + ", expected " + std::to_string(expected));
      }
      if (index > oldest && cache.valueAt(index).number != cache.valueAt(index - 1).number + 1) {
        fail("retained elements are not consecutive");
      }
    }
  }

  std::int64_t liveBefore_ = Element::live;
  std::optional<ProducedCache> data_;
  std::uint64_t length_;
  std::uint64_t produced_ = 0;
  std::optional<TestIterator> real_[kIterators];
  std::optional<ModelIterator> model_[kIterators];
  std::string step_;
  std::optional<std::string> failure_;
};

}  // namespace detail

template <class Choose>
std::optional<std::string> checkCacheModel(std::uint64_t length, std::uint64_t steps,
                                           Choose&& choose) {
  detail::CacheModel model(length);
  for (std::uint64_t step = 0; step < steps && !model.failure(); ++step) {
    const unsigned op = choose(detail::CacheModel::kOperations);
    const std::size_t a = choose(detail::CacheModel::kIterators);
    const std::size_t b = choose(detail::CacheModel::kIterators);
    const unsigned times = 1 + choose(3);
    model.apply(op, a, b, times);
  }
  if (!model.failure()) model.finish();
  return model.failure();
}

}  // namespace Corvel::Testing

#endif  // CORVEL_STREAM_CACHE_MODEL_HPP
