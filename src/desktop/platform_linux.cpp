/*
 * Lets NewEngine accept firewall marks and keep several queues.
 */
#include "desktop/platform.h"

namespace desktop {

const bool kMultiQueue = true;
const bool kMarks = true;

}  // namespace desktop
