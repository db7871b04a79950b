/*
 * Reads facts about the process and the machine from Linux's /proc and from sysconf.
 */
#include "tests/ProcessFacts.h"

#include <dirent.h> /* opendir() for /proc/self/fd */
#include <unistd.h> /* sysconf() */

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace facts {

std::optional<int> OpenHandleCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; the other names are descriptor numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // The directory's own descriptor.
}

long UdpDrops(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // Header.
  char wanted[8];
  // The table writes ports as four hex digits: 8000 becomes ":1F40", matched against the end of a
  // local address such as "0100007F:1F40".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    std::string field;
    std::string last;
    while (fields >> field) last = field;
    // The drop count is the last column; the first matching socket answers.
    return std::stol(last);
  }
  // No socket has this local port, or the table could not be read.
  return -1;
}

long OnlineProcessors() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace facts
