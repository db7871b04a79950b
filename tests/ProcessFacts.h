// What the system says about this test process, where the tests need it to judge the port:
// open handles, the datagrams the system dropped at a socket, the processors online.
#ifndef TESTS_PROCESSFACTS_H
#define TESTS_PROCESSFACTS_H

#include <cstdint>
#include <optional>

namespace facts {

// Open descriptors (handles on Windows) of this process, or nothing where the system does
// not say (Wine answers 0 for the handle count).
std::optional<int> OpenHandleCount();

#if defined(_WIN32)
// The handles open in this process, counted one by one: an answer also under Wine, for a test
// that has waited until the threads it started are gone (a thread closes some of its handles
// itself, after its owner has stopped waiting for it).
int LiveHandleCount();
#endif

// The system's count of datagrams dropped at the UDP socket bound to `port` (any local
// address); -1 when no such socket is listed. 0 where the system keeps no such count (Windows):
// there a test sees every loss in what it reads.
long UdpDrops(std::uint16_t port);

// The processors online, as the system itself counts them.
long OnlineProcessors();

}  // namespace facts

#endif  // TESTS_PROCESSFACTS_H
