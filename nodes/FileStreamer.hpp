// Corvel::FileStreamer: the algorithm of "FileStreamer" nodes. It reads one
// file, as raw bytes from first to last, in blocks of "blocksize" bytes, and
// pushes each block into its node's cache.
//
// Calling order: constructor, open() once, any number of produce(), the
// destructor. A file of S bytes yields S div B blocks of B bytes, then one of
// S mod B bytes (empty when B divides S): S div B + 1 elements in all. A file
// that cannot be opened, or whose reading fails before its end (a directory,
// an I/O error), is an error: open() and produce() throw std::system_error
// with the file's name and the system's reason. Once ended, produce()
// touches the file no more. A block whose push fails before the cache takes
// it (the cache could not grow), or whose shortening to a short read fails,
// is kept and pushed by the next produce(), so no bytes read from the file
// are lost.
#ifndef CORVEL_FILE_STREAMER_HPP
#define CORVEL_FILE_STREAMER_HPP

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "Algorithm.hpp"
#include "ComplexTypeWrapper.hpp"
#include "CorvelPlugin.hpp"
#include "ScopeExit.hpp"

namespace Corvel {

template <class Inputs>
class FileStreamer;

template <>
class FileStreamer<std::tuple<>> final : public Algorithm<std::tuple<>> {
 public:
  // Reads "filename" and "blocksize". Throws std::invalid_argument, naming
  // the setting and the value, for a blocksize below 1; exceptions of the
  // settings pass through. Does not open the file.
  explicit FileStreamer(Plugin::Settings& settings);
  ~FileStreamer() override;

  // Opens the file for binary reading, without locking it. Throws
  // std::system_error: "cannot open "NAME": REASON".
  void open();

  // Reads the next block straight into a new host block and pushes it into
  // `cache` by move; pushes nothing once the file has ended or failed. The
  // last block is shortened to what the read delivered. A block kept from a
  // failed push goes first, instead of a read. A read that fails before the
  // end of the file throws std::system_error ("cannot read "NAME": REASON"),
  // and a block that cannot be allocated std::runtime_error naming the
  // setting; exceptions from the block or the push leave after the local
  // block is destroyed.
  template <class Cache>
  void produce(Cache& cache) {
    if (holdsUnpushed) {
      pushKept(cache);
      return;
    }
    if (stream.eof() || stream.fail()) return;
    ByteBlock block = newBlock();
    errno = 0;
    stream.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(blocksize));
    if (stream.bad()) [[unlikely]] {
      readFailed(errno);
    }
    if (stream.eof() || stream.fail()) shorten(block, static_cast<std::uint64_t>(stream.gcount()));
    pushOrKeep(cache, block);
  }

  const std::string& fileName() const { return filename; }

 private:
  // A block of `blocksize` bytes; one that cannot be allocated is reported
  // naming the setting (allocationFailed).
  ByteBlock newBlock() const {
    try {
      return ByteBlock(static_cast<std::uint64_t>(blocksize));
    } catch (const std::bad_alloc&) {
      allocationFailed();
    }
  }

  [[noreturn, gnu::cold]] void readFailed(int error) const;
  [[noreturn, gnu::cold]] void allocationFailed() const;
  [[noreturn, gnu::cold]] void keptBlockStuck() const;

  // Pushes `block` by move. If the push fails before the cache appended it,
  // its bytes move into `unpushed` for the next produce().
  template <class Cache>
  void pushOrKeep(Cache& cache, ByteBlock& block) {
    const auto mark = cache.markBeforePush();
    Util::ScopeExit keep([&] {
      if (cache.appendedSince(mark)) return;
      unpushed = std::move(block);
      holdsUnpushed = true;
    });
    cache.push(std::move(block));
    keep.dismiss();
  }

  // Resizes `block` to `length`. If that fails, its bytes move into
  // `unpushed`, to be shortened by the next produce().
  void shorten(ByteBlock& block, std::uint64_t length) {
    Util::ScopeExit keep([&] {
      unpushed = std::move(block);
      holdsUnpushed = true;
      unpushedLength = length;
    });
    block.resize(length);
    keep.dismiss();
  }

  // Pushes the kept block, shortening it first if that is still to be done.
  // If this push fails before the cache appended it too, the bytes are still
  // in `unpushed` and simply stay there: a block is never moved onto itself.
  // The kept block is shortened only once its bytes have moved out of
  // `unpushed`: if that move fails too, they stay kept for the next
  // produce() and this one throws, so that no block is grown (no byte that
  // was not read is delivered) and the stream does not end in silence.
  template <class Cache>
  void pushKept(Cache& cache) {
    if (unpushedLength) {
      ByteBlock block(0);
      CVPmoveByteBlock(&unpushed.get(), &block);
      if (block.size() < *unpushedLength) [[unlikely]] {
        keptBlockStuck();
      }
      holdsUnpushed = false;
      shorten(block, *unpushedLength);
      unpushedLength.reset();
      pushOrKeep(cache, block);
      return;
    }
    const auto mark = cache.markBeforePush();
    Util::ScopeExit stillKept([&] { holdsUnpushed = !cache.appendedSince(mark); });
    cache.push(std::move(unpushed));
    stillKept.dismiss();
    holdsUnpushed = false;
  }

  std::string filename;        // passed unchanged to the file-open call
  std::int64_t blocksize;      // in bytes, >= 1: the int setting, sign-extended
  std::ifstream stream;        // no file until open()
  ByteBlockElement unpushed;   // a block read but not taken by the cache
  bool holdsUnpushed = false;  // whether `unpushed` is such a block
  // The length `unpushed` is still to be cut to, when cutting it failed.
  std::optional<std::uint64_t> unpushedLength;
};

}  // namespace Corvel

#endif  // CORVEL_FILE_STREAMER_HPP
