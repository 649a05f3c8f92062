// An example plugin for the corvel-run host: "Lines", a transform built on
// Primekit's stream framework. Its one input takes "ByteBlock" values, and
// its one output gives the lines of those bytes as "CppString" values,
// without their line ends (a last line without one is given too):
//   corvel-run --plugin ./Lines.so 'FileStreamer filename=notes.txt blocksize=4096 ! Lines !
//   Printer'
//
// The framework does the rest: the node's cache holds each line from when
// the first consumer reaches it until every consumer has passed it, so any
// number of consumers walk the output, each at its own pace
// (`... ! Lines name=l ! Printer l. ! Discard`); nothing is read from the
// input before a consumer asks for a line; and a failed host call on the
// input fails the consumer's call with the host's code, unchanged.
//
// The algorithm's part is its produce step: push at most one line into the
// cache per call, reading as much of the input as that line takes, and
// nothing when the input has ended. It keeps its place so that a step that
// failed part way (a host call on the input, a push that ran out of memory)
// can be taken again, by any consumer, losing and repeating nothing.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "Algorithm.hpp"
#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"
#include "StreamNode.hpp"
#include "StreamNodeType.hpp"

namespace {

class Lines final : public Corvel::Algorithm<std::tuple<CVPByteBlock>> {
 public:
  using Output = std::string;

  // Lines has no settings.
  explicit Lines(Corvel::Plugin::Settings& /*settings*/) {}

  // Called once, in the node's run; the input is not read there.
  void open() {}

  template <class Cache>
  void produce(Cache& cache) {
    const auto& in = input<0>();
    while (!lineReady) {
      if (ended) return;
      if (in.atEnd()) {
        ended = true;
        if (line.empty()) return;
        lineReady = true;  // the last line, which has no line end
        break;
      }
      // The block's address is good until the next call on the input: what
      // is kept of it is copied into `line` before that.
      const CVPByteBlock& block = in.value();
      if (offset == block.length) {
        in.advance();
        offset = 0;
        continue;
      }
      const char* start = reinterpret_cast<const char*>(block.bytes) + offset;
      const std::size_t left = block.length - offset;
      const void* newline = std::memchr(start, '\n', left);
      const std::size_t taken =
          newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - start)
                             : left;
      line.append(start, taken);  // all or nothing
      offset += taken;
      if (newline != nullptr) {
        ++offset;  // the line end, which is not part of the line
        lineReady = true;
      }
    }
    deliver(cache);
  }

 private:
  // Pushes the line that is ready. A push that fails before the cache took
  // the line leaves it ready, for the next produce step; one that fails
  // after (in the cache's closing compaction) has delivered it.
  template <class Cache>
  void deliver(Cache& cache) {
    const auto mark = cache.markBeforePush();
    try {
      cache.push(std::move(line));
    } catch (...) {
      if (cache.appendedSince(mark)) taken();
      throw;
    }
    taken();
  }
  void taken() {
    line.clear();
    lineReady = false;
  }

  std::string line;          // the bytes of the line so far
  std::uint64_t offset = 0;  // of the input's current block, already in `line` or cut
  bool lineReady = false;    // `line` is whole, to be pushed
  bool ended = false;        // the input is at its end
};

using LinesNode = Corvel::StreamNode<Lines, Corvel::DefaultObserver, 1>;

// The load callback: the node type, its input and its output.
CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  return Corvel::addStreamNodeType<LinesNode>(context, "Lines", &type);
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Lines", {1, 0, 0}}), &load)
