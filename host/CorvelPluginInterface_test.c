/* The host interface header compiles as C, and its types have the sizes the
 * boundary promises. */
#include "CorvelPluginInterface.h"

#include <stdio.h>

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
  if (sizeof(CVPError) != 4 || sizeof(CVPFlag) != 4) ++failures;
  if (callback(NULL, NULL, NULL) != CVP_SUCCESS) ++failures;
  if (CVPgetErrorCodeDescription(CVP_ERROR_FAILED, &description) != CVP_SUCCESS ||
      description == NULL) {
    ++failures;
  }
  printf("%d passed, %d failed\n", 3 - failures, failures);
  return failures == 0 ? 0 : 1;
}
