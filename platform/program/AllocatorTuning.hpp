// Process-wide allocator settings of a host that streams blocks. Block
// buffers below 256 KiB come from the heap (larger ones the interface
// library maps itself, and keeps a few of), allocated and freed at a steady
// rate: with these thresholds glibc serves them from the heap rather than
// from fresh mappings, whose pages are slow to fill, and does not hand the
// heap's top back to the system between one block and the next.
#ifndef CORVEL_ALLOCATOR_TUNING_HPP
#define CORVEL_ALLOCATOR_TUNING_HPP

namespace Corvel::Host {

void tuneAllocatorForStreaming();

}  // namespace Corvel::Host

#endif  // CORVEL_ALLOCATOR_TUNING_HPP
