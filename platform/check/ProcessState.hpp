// What a run may change in its process that outlasts it and that every
// later run in the process would start with: the descriptors open, the
// resource limits and the signals' dispositions. Taken around the warm-up,
// in the warm-up's own process, so that a plugin that closes a
// descriptor, lowers a limit or takes a signal there is named for it,
// rather than the node whose later step fails for it.
//
// Who made a change: the calls that make one (close, dup2, setrlimit,
// sigaction, ...) are told, as plugins make them, by corvel-check's own
// definitions of them (noteProcessCall), with the node whose callback runs.
#ifndef CORVEL_CHECK_PROCESS_STATE_HPP
#define CORVEL_CHECK_PROCESS_STATE_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "RunRecord.hpp"

namespace Corvel::Check {

struct ProcessState {
  struct Descriptor {
    int fd;
    std::uint64_t device;
    std::uint64_t inode;
  };
  std::vector<Descriptor> descriptors;   // in order of their numbers
  std::vector<std::uint64_t> limits;     // per resource: its soft limit, then its hard one
  std::vector<std::uintptr_t> handlers;  // per signal from 1: its handler (SIG_DFL, SIG_IGN, ...)

  // Of this process, now. Allocates: call it where allocations are not
  // counted.
  static ProcessState now();
};

// What a process call changes, as the check hears of it.
enum class ProcessCall : std::uint8_t {
  Descriptor,  // closes or replaces descriptor `which` (-1: a range of them)
  Limit,       // sets resource limit `which`
  Signal,      // sets the disposition of signal `which`
};

// Told by the definitions of corvel-check's own process calls before each
// goes ahead; noted, while noting, for the node whose callback runs in the
// armed run (a call on a descriptor only if it was open when the noting
// started). It allocates nothing.
void noteProcessCall(ProcessCall call, int which);
// The same for descriptors `first` to `last` (close_range, closefrom).
void noteDescriptorRange(int first, int last);

// Forgets the calls noted so far; from now on they are noted (until
// stopNotingProcessCalls), against the process as it was `before`.
void startNotingProcessCalls(const ProcessState& before);
void stopNotingProcessCalls();

// What changed between `before` and `after` that a node's callback made,
// each put down to the node that made the last call that changed it, as
// noted since startNotingProcessCalls. A change no node's callback made is
// the host's own (its first use) or a plugin's load, and is left out; so
// is every change where the calls are not told (a sanitizer build).
std::vector<SideEffect> changesBetween(const ProcessState& before, const ProcessState& after);

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_PROCESS_STATE_HPP
