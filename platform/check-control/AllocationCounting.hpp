// The global operator new, and the C library's malloc, calloc, realloc,
// reallocarray, free and aligned forms, of a program that links
// AllocationCounting.cpp (corvel-check, and the tests that count
// allocations): they count allocations and can make chosen ones fail, an
// operator new by throwing std::bad_alloc, a C function by returning null
// with errno ENOMEM (a failed realloc keeps the old block). Every
// allocation in the process counts, through either route and one count:
// the host's, the interface library's, the plugins', and the C library's
// on their behalf (strdup, fopen). The dynamic loader's own bookkeeping
// (what dlopen allocates for the library it maps) is never counted.
//
// Allocations made while an UncountedAllocations lives on the thread are
// neither counted, nor failed, nor live: a harness's own bookkeeping during
// a run. Each allocation remembers which it was, so a block freed later in
// another state is still taken off the right count.
//
// Threads: the counts are atomic, as a progress thread and a run's workers
// may allocate; the consumers of a stream take turns on one thread, so the
// sequence of a stream's allocations is the same from run to run (the
// sites are recorded in a run of one thread).
#ifndef CORVEL_ALLOCATION_COUNTING_HPP
#define CORVEL_ALLOCATION_COUNTING_HPP

#include <cstdint>
#include <vector>

namespace Corvel::CheckControl {

// Whether this build counts allocations at all: a ThreadSanitizer build
// cannot replace operator new, and counts none (every count stays 0).
bool allocationsCounted();
// Whether it counts those of the C functions too: AddressSanitizer's and
// ThreadSanitizer's runtimes own malloc and free, and their builds count
// operator new alone (AddressSanitizer's leak check sees the C ones).
bool mallocCounted();

// Streams: each counted allocation is counted for the process and for the
// stream that the calling thread runs (numbered from 1; 0: none), so that
// "the nth allocation in stream s" is the same one however streams that run
// at the same time interleave. Streams past kCountedStreams share one count.
inline constexpr std::uint32_t kCountedStreams = 4096;
void setAllocationStream(std::uint32_t stream);

// Makes the nth counted allocation from now on (1-based) throw, and the
// `count` - 1 after it, counted in stream `stream` alone when it is not 0;
// nth 0 disarms. Restarts the counts.
void failAllocation(std::uint64_t nth, std::uint64_t count = 1, std::uint32_t stream = 0);
// Counted allocations since the last failAllocation call, in all, and in
// stream `stream`.
std::uint64_t allocationsSinceArmed();
std::uint64_t allocationsSinceArmed(std::uint32_t stream);
// Whether an armed failure has happened.
bool allocationFailed();
// The tag (below) of the thread that made the first failed allocation; 0
// when none failed.
std::uint16_t allocationFailedTag();
// Counted allocations made and not yet freed, over the whole process.
std::int64_t liveAllocations();

// Counted allocations are tagged, so that what outlives a run can be put
// down to the node whose callback made it: each takes the calling thread's
// tag when it is made. Tags run from 0 (none, the default) to kTags - 1.
inline constexpr std::uint16_t kTags = 256;
void setAllocationTag(std::uint16_t tag);
// Counted allocations of `tag` made and not yet freed.
std::int64_t liveAllocations(std::uint16_t tag);

// While on, where each counted allocation is made from (its call path,
// CallPath.hpp, mixed with the calling thread's tag) is noted, in order;
// turning it on forgets the earlier notes.
// The notes are kept in storage that is not counted.
void recordAllocationSites(bool on);
std::vector<std::uint64_t> recordedAllocationSites();
// Beside them, the stream each allocation was made in.
std::vector<std::uint32_t> recordedAllocationStreams();

// While `byte` is not 0, every block freed (by free, operator delete or a
// realloc that moved it) is first filled with `byte`, as glibc's
// M_PERTURB fills it, so that a use after free reads that and not what the
// block held: a pointer read so faults (a byte such as 0xa5 makes no
// canonical address), a number read so differs from the run before.
// Not in a ThreadSanitizer build, whose runtime owns the blocks, nor in an
// AddressSanitizer build, whose runtime finds a use after free itself.
void scribbleFreedMemory(unsigned char byte);

// While it lives, the calling thread's allocations are not counted.
class UncountedAllocations {
 public:
  UncountedAllocations();
  ~UncountedAllocations();
  UncountedAllocations(const UncountedAllocations&) = delete;
  UncountedAllocations& operator=(const UncountedAllocations&) = delete;

 private:
  bool previous_;
};

}  // namespace Corvel::CheckControl

#endif  // CORVEL_ALLOCATION_COUNTING_HPP
