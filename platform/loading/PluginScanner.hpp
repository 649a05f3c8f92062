// Loads a plugin found by search in a child process first, so that one
// that crashes, aborts, throws from a static constructor or hangs while it
// loads is named and skipped instead of ending or blocking the program that
// searched. The child tells what the plugin is (its name, versions and node
// types), so that the program loads it only when a pipeline needs it, or
// the loader's message when the loader refused it.
//
// The child is a fresh process of the program itself: it executes the
// program again (/proc/self/exe) with the private option kScanOption, so
// that a plugin's constructors never run in a copy of the program's threads
// and state. The program's main hands that option to scanInThisProcess
// (ProgramMain.hpp does, for both programs, and says so through
// scanInFreshProcesses). The child writes its findings as a record
// (ScanRecord.hpp) to a pipe; a crash report of the program's own handlers
// is a record too, so that no decision reads the child's words. Its
// standard input and output are /dev/null: nothing a plugin prints while
// it loads reaches the program's output.
//
// The child is in a process group of its own and dies with the program
// (PR_SET_PDEATHSIG); a stop signal while it runs kills it and its group
// before the program ends.
//
// Threads: one scan at a time in a process; the calling thread must live
// until the scan returns (the child's death signal is tied to it). Where
// the program cannot be executed again, the child is a fork alone, as a
// copy of the caller, which should then have no other thread.
#ifndef CORVEL_PLUGIN_SCANNER_HPP
#define CORVEL_PLUGIN_SCANNER_HPP

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ScanRecord.hpp"

namespace Corvel::Host {

// How long a plugin may take to load in the scanner, unless the program
// chooses another limit.
inline constexpr std::chrono::milliseconds kScanLimit{5000};

// Loads the plugin at `path` in a child process that ends within `limit`
// (above zero) and returns what that showed: a Failed result says how it
// failed ("failed while it loaded, in a process of its own: crashed:
// SIGSEGV (invalid memory access)"; for a child that ended without a
// report, how it ended and the last line it wrote on standard error), a
// Hung one "did not finish loading within 5000 ms". Nothing when no child
// could be started: the program may load the plugin as if there were no
// scanner.
//
// SIGINT, SIGTERM and SIGHUP, unless ignored, end the program while the
// child runs, as they end a program that handles none of them, once the
// child and its process group are killed and the child reaped; the
// program's own handlers of them, if any, are kept aside meanwhile.
std::optional<ScanResult> scanPlugin(const std::string& path, std::chrono::milliseconds limit);

// The private option that makes a program the scanner's child:
//   PROGRAM --scan-plugin-internal FD PATH
// exactly so, as its first argument; listed in no --help.
inline constexpr std::string_view kScanOption = "--scan-plugin-internal";

// Whether the program's main hands kScanOption to scanInThisProcess, so
// that scanPlugin may start its child by executing the program again; off
// until the program says so.
void scanInFreshProcesses(bool on) noexcept;

// The scanner's child: loads the plugin at `path` and writes what that
// showed to `fd` as a record, then ends the process with 0, the plugin left
// loaded (its unload callback is no part of loading). A crash or a
// std::terminate while it loads is written to `fd` as a Failed record by
// the program's handlers, and ends the process by its signal.
[[noreturn]] void scanInThisProcess(int fd, const std::string& path);

}  // namespace Corvel::Host

#endif  // CORVEL_PLUGIN_SCANNER_HPP
