// Must not build: a source of one of the runner's parts that includes a
// header of a part above it (PART_ABOVE_HEADER). Each part has only its
// own folder and those of the parts below on its include path.
#include PART_ABOVE_HEADER
