// Loads a plugin found by search in a child process first, so that one
// that crashes, aborts, throws from a static constructor or hangs while it
// loads is named and skipped instead of ending or blocking the program that
// searched. A plugin that loads there, or fails to load in a way the loader
// reports (a missing export, a failed load callback), is then loaded in
// process, where that failure is reported as usual.
//
// Threads: call it while the calling process has no other thread (it
// forks).
#ifndef CORVEL_PLUGIN_SCANNER_HPP
#define CORVEL_PLUGIN_SCANNER_HPP

#include <chrono>
#include <optional>
#include <string>

namespace Corvel::Host {

// How long a plugin may take to load in the scanner, unless the program
// chooses another limit.
inline constexpr std::chrono::milliseconds kScanLimit{5000};

// Loads the plugin at `path` in a child process that ends within `limit`
// (none when zero or less); returns how it failed ("failed while it
// loaded, in a process of its own: crashed: SIGSEGV (invalid memory
// access)", "did not finish loading within 5000 ms"), or nothing when the
// program may load it.
std::optional<std::string> scanPlugin(const std::string& path, std::chrono::milliseconds limit);

}  // namespace Corvel::Host

#endif  // CORVEL_PLUGIN_SCANNER_HPP
