// What the platform's network layer can do, for the decisions the portable
// code makes about a tunnel file.
#pragma once

namespace desktop {

// Whether TUN devices can have more than one queue here.
extern const bool kMultiQueue;
// Whether sockets can carry a firewall mark here.
extern const bool kMarks;

}  // namespace desktop
