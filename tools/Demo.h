// udpport demo: two ports of the plug-in in one process send datagrams to each other on
// 127.0.0.1, and every datagram is shown with the sender each port reports. Port A reads
// with Read; port B receives through a data handler, so both ways of receiving are seen.
#ifndef TOOLS_DEMO_H
#define TOOLS_DEMO_H

#include "tools/Options.h"

namespace udpport {

// Answers the exit status: 0 when every datagram arrived, 128 + N when signal N ended the
// exchange (the ports are closed and destroyed either way), 1 when a port cannot be opened
// or an answer does not come. Call it before any other thread starts (see SignalWatch).
int RunDemo(const Options& options);

}  // namespace udpport

#endif  // TOOLS_DEMO_H
