// Loads a plugin found by search in a child process first, so that one
// that crashes, aborts, throws from a static constructor or hangs while it
// loads is named and skipped instead of ending or blocking the program that
// searched. The child tells what the plugin is (its name, versions and node
// types), so that the program loads it only when a pipeline needs it, or
// the loader's message when the loader refused it.
//
// Threads: call it while the calling process has no other thread (it
// forks).
#ifndef CORVEL_PLUGIN_SCANNER_HPP
#define CORVEL_PLUGIN_SCANNER_HPP

#include <chrono>
#include <optional>
#include <string>

#include "ScanRecord.hpp"

namespace Corvel::Host {

// How long a plugin may take to load in the scanner, unless the program
// chooses another limit.
inline constexpr std::chrono::milliseconds kScanLimit{5000};

// Loads the plugin at `path` in a child process that ends within `limit`
// (above zero) and returns what that showed: a Failed result says how it
// failed ("failed while it loaded, in a process of its own: crashed:
// SIGSEGV (invalid memory access)"), a Hung one "did not finish loading
// within 5000 ms". Nothing when no child could be started: the program may
// load the plugin as if there were no scanner.
std::optional<ScanResult> scanPlugin(const std::string& path, std::chrono::milliseconds limit);

}  // namespace Corvel::Host

#endif  // CORVEL_PLUGIN_SCANNER_HPP
