// Must build: a program that links one of the runner's libraries and
// nothing else, and calls what calls the plugin interface (and, with
// CALLS_THE_TEST_CONTROL, the test control of the interface library's
// testing variant).
#include "CorvelPluginInterface.h"
#include "StepFailure.hpp"

#ifdef CALLS_THE_TEST_CONTROL
#include "CheckControl.hpp"
#endif

int main() {
#ifdef CALLS_THE_TEST_CONTROL
  Corvel::CheckControl::resetHostCalls();
#endif
  return Corvel::Host::describeFailure(CVP_ERROR_FAILED).empty() ? 1 : 0;
}
