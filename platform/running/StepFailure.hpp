// How the runner reports a failed call into a plugin: "code N (its
// description)", then ": " and the calling thread's pending message, which
// this reads and clears through the interface's public functions, as any
// client of the library does. Each failed step is also told, as fields, to
// the failure listener if one is set (a checker's record of the run).
#ifndef CORVEL_STEP_FAILURE_HPP
#define CORVEL_STEP_FAILURE_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvelPluginInterface.h"

namespace Corvel::Host {

std::string describeFailure(CVPError code);

// The step of the run protocol in which a node failed.
enum class Step : std::uint8_t {
  Create,           // the node type's create callback
  Run,              // its run callback (a sink's, or a producer's setting up its outputs)
  Reading,          // a producer callback that failed under a sink's read
  CopyingBegin,     // copying a begin iterator for a consumer
  DestroyingBegin,  // destroying a begin iterator
  ReleasingInput,   // releasing a sink's input once its run is over
  DestroyingInput,  // destroying a consumer's iterator at the tear-down
  Destroy,          // the node type's destroy callback
  Protocol,         // the host saw the node break the protocol (no callback failed)
};
const char* stepName(Step step);

// One failed step, as fields. The text is the report's line.
struct StepFailure {
  std::string node;  // the node at fault
  std::string type;  // its node type
  Step step = Step::Run;
  std::string reader;            // Reading: the sink that read
  std::optional<CVPError> code;  // the code its callback returned; none if it threw
  bool outOfMemory = false;      // it threw std::bad_alloc
  std::string text;
  // It threw a std::system_error of EINTR: a call that a signal interrupted
  // (a blocking open or read that a stop cut short).
  bool interrupted = false;
  // Reading: the code the producer's callback returned to the sink, whose
  // own code `code` is; none when it threw or gave no value.
  std::optional<CVPError> producerCode{};
};

// Told of every failed step of a run, on the thread that runs it, before it
// is reported. Set it while no run is going on; null (the default) tells
// nothing.
using FailureListener = void (*)(const StepFailure& failure);
void setFailureListener(FailureListener listener);
void noteStepFailure(const StepFailure& failure);

}  // namespace Corvel::Host

#endif  // CORVEL_STEP_FAILURE_HPP
