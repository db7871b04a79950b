/*
 * Explains socket failures by repeating the bind, or connecting, on a short-lived socket and
 * putting errno into words, and reads /proc/net/udp for drop counts and for the port of this
 * process's own socket. Both table readers split a row at blanks and count columns, so they depend
 * on the order of the fields, and they match only sockets bound to all interfaces. SystemDropWatch
 * builds on SystemDrops: Start takes a baseline, Freeze a last reading, and Dropped gives the
 * difference.
 */
#include "tools/SocketProbe.h"

#include <arpa/inet.h>  /* inet_aton(), htons() */
#include <ifaddrs.h>    /* getifaddrs() */
#include <net/if.h>     /* IFF_BROADCAST */
#include <netinet/in.h> /* sockaddr_in */
#include <sys/socket.h> /* socket(), bind(), connect() */
#include <unistd.h>     /* close() */

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace udpport {
namespace {

// A UDP socket of udpport's own, closed on every way out.
class ProbeSocket {
 public:
  // When socket() fails, fd_ is -1; the callers test for that and give an empty reason.
  ProbeSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~ProbeSocket() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// `address` is expected in network byte order already, while `port` is in host order and converted
// here.
sockaddr_in Address(in_addr_t address, std::int32_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = address;
  return where;
}

// Whether `address` is the broadcast address of one of this machine's interfaces.
bool IsInterfaceBroadcast(in_addr_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // The flag is tested first because ifa_broadaddr shares its storage with the peer address of
    // point-to-point links.
    if ((entry->ifa_flags & IFF_BROADCAST) == 0 || entry->ifa_broadaddr == nullptr ||
        entry->ifa_broadaddr->sa_family != AF_INET) {
      continue;
    }
    sockaddr_in broadcast{};
    std::memcpy(&broadcast, entry->ifa_broadaddr, sizeof broadcast);
    found = broadcast.sin_addr.s_addr == address;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::string WhyBindFails(std::int32_t port) {
  ProbeSocket probe;
  if (probe.Fd() < 0) return "";
  const sockaddr_in where = Address(htonl(INADDR_ANY), port);
  if (bind(probe.Fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return "";
  // Saved before any other call can change errno.
  const int code = errno;
  if (code == EADDRINUSE) return "it is in use by another program";
  if (code == EACCES) {
    return std::string(std::strerror(code)) +
           ": ports below 1024 need root or the CAP_NET_BIND_SERVICE capability";
  }
  return std::strerror(code);
}

std::string WhySendFails(const std::string& address, std::int32_t port) {
  in_addr target{};
  if (address.empty() || inet_aton(address.c_str(), &target) == 0) {
    return "'" + address + "' is not an address to send to";
  }
  if (target.s_addr == htonl(INADDR_ANY)) return "0.0.0.0 is not an address to send to";
  auto broadcast = [&] {
    return address +
           " is a broadcast address, and the plug-in does not ask the system for leave to "
           "broadcast";
  };
  if (target.s_addr == htonl(INADDR_BROADCAST) || IsInterfaceBroadcast(target.s_addr)) {
    return broadcast();
  }
  // Connecting a UDP socket sends nothing; it asks the system for a route to the target.
  ProbeSocket probe;
  if (probe.Fd() < 0) return "";
  const sockaddr_in where = Address(target.s_addr, port);
  if (connect(probe.Fd(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return "";
  const int code = errno;
  // The system's own broadcasts (127.255.255.255 on lo, which has no broadcast flag) show up
  // only here: a socket without leave to broadcast may not connect to one.
  if (code == EACCES) return broadcast();
  if (code == ENETUNREACH || code == EHOSTUNREACH) return "no route to " + address;
  return std::strerror(code);
}

std::optional<std::uint64_t> SystemDrops(std::int32_t port) {
  std::ifstream table("/proc/net/udp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the header
  char wanted[16];
  // The table writes address and port in upper-case hex: port 8000 is looked up as
  // "00000000:1F40".
  std::snprintf(wanted, sizeof wanted, "00000000:%04X", static_cast<unsigned>(port));
  std::optional<std::uint64_t> drops;
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
  // inode ref pointer drops
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    if (local != wanted) continue;
    std::string skipped;
    // Skips the ten columns from rem_address to pointer, so that the next read is drops.
    for (int i = 0; i < 10 && fields >> skipped; ++i) {
    }
    std::uint64_t count = 0;
    // Several sockets can share the port, so their counts are added up. With no matching row
    // `drops` stays unset, which differs from a count of 0.
    if (fields >> count) drops = drops.value_or(0) + count;
  }
  return drops;
}

std::optional<std::int32_t> OwnBoundUdpPort() {
  std::set<std::string> inodes;
  std::error_code error;
  // With the error code passed in, a directory that cannot be opened gives an empty loop, no
  // inodes and so no answer.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // "socket:[12345]"
    if (!error && target.starts_with("socket:[") && target.ends_with("]")) {
      // The prefix has 8 characters and the bracket 1: "socket:[12345]" is 14 long, so 5
      // characters are taken from position 8.
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  std::optional<std::int32_t> found;
  int matches = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string inode;
    fields >> slot >> local;
    // Each read overwrites `inode`; the eighth column after local_address is the inode, and that
    // value stays.
    for (int i = 0; i < 8 && fields >> inode; ++i) {
    }
    if (!local.starts_with("00000000:") || inodes.count(inode) == 0) continue;
    ++matches;
    // Position 9 is just past "00000000:", so "1F40" becomes 8000.
    found = static_cast<std::int32_t>(std::stoul(local.substr(9), nullptr, 16));
  }
  // With two matches there is no telling which socket is meant, so neither port is given.
  if (matches != 1) return std::nullopt;
  return found;
}

void SystemDropWatch::Start(std::int32_t port) {
  port_ = port;
  if (port != 0) atStart_ = SystemDrops(port);
}

void SystemDropWatch::Freeze() {
  // Has to run while the port is open: once its row has left the table, SystemDrops finds nothing.
  if (atStart_) atFreeze_ = SystemDrops(port_);
}

std::optional<std::uint64_t> SystemDropWatch::Dropped() const {
  if (!atStart_) return std::nullopt;
  const std::optional<std::uint64_t> now = atFreeze_ ? atFreeze_ : SystemDrops(port_);
  // A count below the baseline cannot belong to the same sockets, and the unsigned subtraction
  // would wrap. From 5 at the start to 12 now gives 7.
  if (!now || *now < *atStart_) return std::nullopt;
  return *now - *atStart_;
}

}  // namespace udpport
