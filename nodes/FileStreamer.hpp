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
// it (the cache could not grow), or whose cutting to a short read fails, is
// pending: the next produce() delivers it, so no bytes read from the file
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
#include "CorvelHostClasses.hpp"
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
  // last block is cut to what the read delivered. A pending block goes
  // first, instead of a read. A read that fails before the end of the file
  // throws std::system_error ("cannot read "NAME": REASON"), and a block
  // that cannot be allocated std::runtime_error naming the setting;
  // exceptions from the block or the push leave after the local block is
  // destroyed.
  template <class Cache>
  void produce(Cache& cache) {
    if (pending.length) {
      deliverPending(cache);
      return;
    }
    if (stream.eof() || stream.fail()) return;
    ByteBlock block = newBlock();
    errno = 0;
    stream.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(blocksize));
    if (stream.bad()) [[unlikely]] {
      readFailed(errno);
    }
    deliver(cache, block, static_cast<std::uint64_t>(stream.gcount()));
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
  [[noreturn, gnu::cold]] void pendingStuck() const;

  // Cuts `block` to `length` bytes where it is longer, and pushes it by
  // move. If either fails before the cache appended the block, its bytes
  // become the pending block, to be delivered at `length` by the next
  // produce().
  template <class Cache>
  void deliver(Cache& cache, ByteBlock& block, std::uint64_t length) {
    const auto mark = cache.markBeforePush();
    Util::ScopeExit keep([&] {
      if (cache.appendedSince(mark)) return;
      pending.bytes = std::move(block);
      pending.length = length;
    });
    if (block.size() > length) block.resize(length);
    cache.push(std::move(block));
    keep.dismiss();
  }

  // Delivers the pending block, once its bytes have moved out of it: if
  // that move fails, they stay pending and this throws, so that no block is
  // grown (no byte that was not read is delivered) and the stream does not
  // end in silence.
  template <class Cache>
  void deliverPending(Cache& cache) {
    ByteBlock block(0);
    CVPmoveByteBlock(&pending.bytes.get(), &block);
    if (block.size() < *pending.length) [[unlikely]] {
      pendingStuck();
    }
    deliver(cache, block, *std::exchange(pending.length, std::nullopt));
  }

  std::string filename;    // passed unchanged to the file-open call
  std::int64_t blocksize;  // in bytes, >= 1: the int setting, sign-extended
  std::ifstream stream;    // no file until open()
  // A block read from the file that the cache has not taken (its push
  // failed before the cache appended it, or cutting it did), and the length
  // it is to be delivered at; no block is pending while `length` is empty.
  struct PendingBlock {
    ByteBlockElement bytes;
    std::optional<std::uint64_t> length;
  } pending;
};

}  // namespace Corvel

#endif  // CORVEL_FILE_STREAMER_HPP
