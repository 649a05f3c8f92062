/* The limit a file source can reach: read() into one reused, page-aligned
 * buffer of the block size, touching each block once, as a consumer does.
 * Prints the byte count, so that a run that read nothing shows.
 *
 *   read_loop FILE BLOCKSIZE */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: read_loop FILE BLOCKSIZE\n");
    return 2;
  }
  const long long blocksize = atoll(argv[2]);
  const int fd = open(argv[1], O_RDONLY);
  void* buffer = NULL;
  if (fd < 0 || blocksize < 1 || posix_memalign(&buffer, 4096, (size_t)blocksize) != 0) {
    fprintf(stderr, "read_loop: cannot read %s in blocks of %s\n", argv[1], argv[2]);
    return 1;
  }
  uint64_t total = 0;
  uint8_t checksum = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, (size_t)blocksize);
    if (got < 0) {
      perror("read_loop");
      return 1;
    }
    if (got == 0) break;
    checksum ^= ((const uint8_t*)buffer)[0];
    total += (uint64_t)got;
  }
  printf("%llu bytes (%u)\n", (unsigned long long)total, checksum);
  free(buffer);
  close(fd);
  return 0;
}
