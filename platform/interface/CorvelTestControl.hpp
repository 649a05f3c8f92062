// Test-only control of the stand-in host library: counts every call of each
// host function and makes a chosen call fail. Not part of the plugin
// interface; plugins never include it.
//
// Host functions are named as plugins call them: the C functions by their
// own names ("CVPgetNodeState"), the C++ class methods as "Class::method"
// ("ByteBlock::ByteBlock", "Schema::addInt"). An injected failure makes a C
// function return the chosen code without doing anything else (and leave the
// chosen message pending, if one is given); a C++ method throws instead:
// std::bad_alloc for ByteBlock, std::runtime_error with the message (or the
// code's description) for the others.
//
// Not thread-safe: tests drive the host from one thread.
#ifndef CORVEL_TEST_CONTROL_HPP
#define CORVEL_TEST_CONTROL_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorvelPluginInterface.h"

namespace Corvel::Testing {

// Every host function that can be counted and made to fail.
CVP_EXPORT std::span<const std::string_view> hostFunctionNames();

// Makes the `nth` call (1-based, counted from the last reset) of `function`
// fail with `code`. Replaces an earlier injection for the same function.
// Throws std::invalid_argument for an unknown name or nth = 0.
CVP_EXPORT void failCall(std::string_view function, std::uint64_t nth, CVPError code,
                         std::optional<std::string> message = std::nullopt);

// Calls of `function` since the last reset. Throws for an unknown name.
CVP_EXPORT std::uint64_t callCount(std::string_view function);

// While on, every host call is appended to a record, in order.
CVP_EXPORT void recordCalls(bool on);
CVP_EXPORT const std::vector<std::string_view>& recordedCalls();

// Clears counts, injections, the record, the out-parameter violations and
// the self-moves.
CVP_EXPORT void resetHostCalls();

// Plugin callbacks that wrote an out-parameter although they returned a
// non-zero code, since the last reset (the host checks the end flag and the
// value address it passes).
CVP_EXPORT std::uint64_t outParameterViolations();

// CVPmoveByteBlock calls with the same block as source and destination,
// since the last reset.
CVP_EXPORT std::uint64_t byteBlockSelfMoves();

// Frees the byte-block storage the calling thread's pool holds, so that
// tests can count live allocations.
CVP_EXPORT void releasePooledBlockStorage();

}  // namespace Corvel::Testing

#endif  // CORVEL_TEST_CONTROL_HPP
