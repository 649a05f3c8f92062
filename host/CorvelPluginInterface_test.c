/* The host interface header compiles as C, and its types have the sizes the
 * boundary promises. */
#include "CorvelPluginInterface.h"

#include <stdio.h>

_Static_assert(sizeof(CVPError) == 4, "CVPError is a 32-bit code");
_Static_assert(sizeof(CVPFlag) == 4, "CVPFlag is a 32-bit integer");

static CVPError noAction(void* arg0, void* arg1, void* arg2) {
  (void)arg0;
  (void)arg1;
  (void)arg2;
  return CVP_SUCCESS;
}

int main(void) {
  CVPCallback callback = noAction;
  const char* description = NULL;
  int failures = 0;
  if (callback(NULL, NULL, NULL) != CVP_SUCCESS) ++failures;
  if (CVPgetErrorCodeDescription(CVP_ERROR_FAILED, &description) != CVP_SUCCESS ||
      description == NULL) {
    ++failures;
  }
  printf("%d passed, %d failed\n", 2 - failures, failures);
  return failures == 0 ? 0 : 1;
}
