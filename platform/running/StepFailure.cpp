/*
 * Turns a plugin's error code and the thread's pending message into one line of text, gives each
 * run step its words, and hands failures to one process-wide listener. The listener is a plain
 * pointer without a lock, which is why it must not change during a run.
 */
#include "StepFailure.hpp"

#include "Quote.hpp"

namespace Corvel::Host {

std::string describeFailure(CVPError code) {
  const char* description = nullptr;
  if (CVPgetErrorCodeDescription(code, &description) != CVP_SUCCESS || description == nullptr) {
    description = "no description";
  }
  std::string described =
      "code " + std::to_string(static_cast<int>(code)) + " (" + description + ")";
  const char* pending = nullptr;
  if (CVPgetLastErrorMessage(&pending) == CVP_SUCCESS && pending != nullptr) {
    // The message is copied before it is cleared, since the pointer need not outlive the clearing.
    // A second call for the same code therefore yields only "code N (description)".
    described += ": " + printable(pending);
    CVPclearLastErrorMessage();
  }
  return described;
}

namespace {
FailureListener failureListener = nullptr;
}  // namespace

const char* stepName(Step step) {
  switch (step) {
    case Step::Create:
      return "create";
    case Step::Run:
      return "run";
    case Step::Reading:
      return "reading";
    case Step::CopyingBegin:
      return "copying the begin iterator";
    case Step::DestroyingBegin:
      return "destroying the begin iterator";
    case Step::ReleasingInput:
      return "releasing an input";
    case Step::DestroyingInput:
      return "destroying an input";
    case Step::Destroy:
      return "destroy";
    case Step::Protocol:
      return "protocol";
  }
  return "?";
}

void setFailureListener(FailureListener listener) {
  failureListener = listener;
}

void noteStepFailure(const StepFailure& failure) {
  if (failureListener != nullptr) failureListener(failure);
}

}  // namespace Corvel::Host
