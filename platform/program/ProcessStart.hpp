// What both programs (corvel-run, corvel-check) take over from whoever
// started them, first thing, before anything can open a file (a plugin's
// load, the plugin cache) or change what a signal does:
//
// - File descriptors 0 to 2. One that is closed would be taken by the next
//   file opened, a plugin's included, and what the program writes to
//   standard output or standard error would land in that file. Each closed
//   one gets a placeholder instead: /dev/null opened read-only (or, without
//   /dev/null, the reading end of a pipe whose writing end is closed), so
//   that 0 reads as empty and a write to 1 or 2 fails with EBADF, as it
//   would on a closed descriptor.
// - The stop signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM) inherited as
//   ignored. nohup ignores SIGHUP, and a shell without job control SIGINT
//   and SIGQUIT for a job it runs in the background; the program keeps them
//   ignored rather than handling them (handleStopSignal).
#ifndef CORVEL_PROCESS_START_HPP
#define CORVEL_PROCESS_START_HPP

#include <csignal>

namespace Corvel::Host {

// Puts the placeholders on descriptors 0 to 2 and notes the signals
// ignored. Returns false, with errno set, when a closed descriptor could
// not be given a placeholder (no descriptor left). Once per process, from
// its main thread, before anything else opens a file.
bool takeOverProcess() noexcept;

// Whether `signal` was ignored when takeOverProcess ran (false before it).
bool inheritedAsIgnored(int signal) noexcept;

// Makes `action` the action of the stop signal `signal`, unless the
// process inherited it as ignored: then it is ignored again (in case a
// plugin changed it) and `action` is not installed. Returns whether it was.
bool handleStopSignal(int signal, const struct sigaction& action) noexcept;

}  // namespace Corvel::Host

#endif  // CORVEL_PROCESS_START_HPP
