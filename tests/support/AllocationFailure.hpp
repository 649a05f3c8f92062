// Test support: the global operator new of a test binary that links
// AllocationFailure.cpp counts allocations and can make a chosen one throw
// std::bad_alloc. Allocations through operator new anywhere in the process
// count, the plugin's and the host library's included.
#ifndef CORVEL_ALLOCATION_FAILURE_HPP
#define CORVEL_ALLOCATION_FAILURE_HPP

#include <cstdint>

namespace Corvel::Testing {

// Makes the nth allocation from now on (1-based) throw, and the `count` - 1
// after it; nth 0 disarms.
void failAllocation(std::uint64_t nth, std::uint64_t count = 1);
// Allocations since the last failAllocation call.
std::uint64_t allocationsSinceArmed();
// Whether an armed failure has happened.
bool allocationFailed();
// Allocations made and not yet freed, over the whole process.
std::int64_t liveAllocations();

}  // namespace Corvel::Testing

#endif  // CORVEL_ALLOCATION_FAILURE_HPP
