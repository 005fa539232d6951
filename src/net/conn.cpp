/*
 * Defines the shared error values that connection code returns and compares.
 */
#include "net/conn.h"

namespace net {

const base::Error kEOF("EOF");
const base::Error kTimeout("i/o timeout");
const base::Error kClosed("use of closed network connection");

}  // namespace net
