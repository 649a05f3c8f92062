/* Preloaded into a program under test: read() from a file whose name ends
 * in ".eio" fails with EIO once the file offset has reached
 * CORVEL_TEST_EIO_AT bytes, as a disk with a bad sector does halfway
 * through a file. Every other read is the C library's. */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);

static int failsHere(int fd) {
  const char* at = getenv("CORVEL_TEST_EIO_AT");
  if (at == NULL) return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 4 || memcmp(target + length - 4, ".eio", 4) != 0) return 0;
  return lseek(fd, 0, SEEK_CUR) >= strtoll(at, NULL, 10);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): its names are reserved
ssize_t read(int fd, void* buffer, size_t count) {
  static ReadFunction real = NULL;
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "read");
  if (failsHere(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count);
}
