// The points where streams that run at once on worker threads (Graph.hpp)
// meet at what the host shares among them, for a test that walks their
// interleavings: a worker's start and end, its claim of the next stream,
// each write of its lines to standard output, and its publication of a
// failure, which stops the others. Without a hook a point costs one relaxed
// load.
#ifndef CORVEL_SHARED_SERVICES_HPP
#define CORVEL_SHARED_SERVICES_HPP

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Corvel::Host {

enum class SharedService : std::uint8_t { Start, Claim, Output, Failure, End };

// Called on the worker at each point, before it reaches the service; it may
// block the worker (never while the worker holds a lock of the host's).
using SharedServiceHook = void (*)(SharedService service);
// Null, the default, calls none. For tests: set while no run is under way.
void setSharedServiceHook(SharedServiceHook hook);
void atSharedService(SharedService service);

// The stream (its index in the plan) the calling worker runs, if any.
std::optional<std::size_t> workingStream();

}  // namespace Corvel::Host

#endif  // CORVEL_SHARED_SERVICES_HPP
