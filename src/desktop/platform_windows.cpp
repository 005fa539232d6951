/*
 * Makes NewEngine refuse a nonzero mark and use one queue.
 */
#include "desktop/platform.h"

namespace desktop {

const bool kMultiQueue = false;
const bool kMarks = false;

}  // namespace desktop
