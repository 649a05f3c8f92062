// The plain loop the host is measured against, as a user writes it: reads a
// file with std::ifstream in blocks of the given size into one buffer,
// allocated once and reused for every read, and touches each block once, as
// a consumer does. Prints the byte count, so that a run that read nothing
// shows.
//
//   plain_loop FILE BLOCKSIZE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plain_loop FILE BLOCKSIZE\n");
    return 2;
  }
  const long long blocksize = std::atoll(argv[2]);
  std::ifstream in(argv[1], std::ios::in | std::ios::binary);
  if (!in || blocksize < 1) {
    std::fprintf(stderr, "plain_loop: cannot read %s in blocks of %s\n", argv[1], argv[2]);
    return 1;
  }
  const auto block =
      std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(blocksize));
  std::uint64_t total = 0;
  std::uint8_t checksum = 0;
  for (;;) {
    in.read(reinterpret_cast<char*>(block.get()), static_cast<std::streamsize>(blocksize));
    const auto got = static_cast<std::uint64_t>(in.gcount());
    if (got != 0) checksum ^= block[0];
    total += got;
    if (!in) break;
  }
  std::printf("%llu bytes (%u)\n", static_cast<unsigned long long>(total), checksum);
  return 0;
}
