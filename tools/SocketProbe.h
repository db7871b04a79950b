// What udpport can find out for itself, with sockets of its own and the system's socket
// table, about why the plug-in's socket failed, and what the system dropped.
//
// The plug-in answers a failed Open or Send with false alone and keeps its reason; these
// ask the system the same question again, so that a user reads a likely reason instead of
// a bare failure. Nothing here touches the plug-in's socket.
#ifndef TOOLS_SOCKETPROBE_H
#define TOOLS_SOCKETPROBE_H

#include <cstdint>
#include <optional>
#include <string>

namespace udpport {

// Why a UDP socket cannot be bound to `port` on all interfaces: "it is in use by another
// program", "permission denied: ...", or empty when a bind works now.
std::string WhyBindFails(std::int32_t port);

// The likely reason that a datagram to `address`:`port` was refused, or empty when the
// system sees none: a broadcast address, no route, an address nobody can be sent to.
std::string WhySendFails(const std::string& address, std::int32_t port);

// The datagrams the system dropped at the UDP sockets bound to `port` on all interfaces
// because their buffers were full (from /proc/net/udp); nothing when it cannot tell.
std::optional<std::uint64_t> SystemDrops(std::int32_t port);

// The port of this process's one UDP socket bound on all interfaces (the plug-in's, when
// the system picked its port), from the process's descriptors and /proc/net/udp; nothing
// when there is not exactly one.
std::optional<std::int32_t> OwnBoundUdpPort();

// The datagrams the system dropped at one receive port since Start. The figures go with the
// port's socket: Freeze keeps the last of them before the port is closed.
class SystemDropWatch {
 public:
  // Port 0 (one the system picked) cannot be looked up: nothing is watched.
  void Start(std::int32_t port);
  void Freeze();
  // Nothing when it cannot tell.
  std::optional<std::uint64_t> Dropped() const;

 private:
  std::int32_t port_ = 0;
  std::optional<std::uint64_t> atStart_;
  std::optional<std::uint64_t> atFreeze_;
};

}  // namespace udpport

#endif  // TOOLS_SOCKETPROBE_H
