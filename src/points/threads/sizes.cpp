// What a build with scaled-down sizes (sizes.hpp) tells the tests: its
// divisor, as the one symbol it exports beside the init entry.  A release
// build exports nothing more.
#include "sizes.hpp"

#if QUORVELLE_SIZE_DIVISOR != 1
extern "C" __attribute__((visibility("default"), used))
const long quorvelle_size_divisor = QUORVELLE_SIZE_DIVISOR;
#endif
