#include "Port/Platform/Socket.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "Port/Platform/LastError.h"
#include "Port/Platform/win32/SystemCalls.h"
#include "Port/Platform/win32/Win32.h"
// After winsock2.h.
#include <mswsock.h>  /* SIO_UDP_CONNRESET */
#include <ws2tcpip.h> /* inet_pton(), inet_ntop(), ip_mreq */

// How a blocked receive is woken. Winsock does not wake a thread blocked in recvfrom when
// the socket is shut down, and closing the socket to wake it would hand the socket's number
// back to the system while the receiver still uses it. So every socket made here waits on
// an event instead: the socket reports its datagrams through the event (which also makes it
// non-blocking), and Shutdown marks the socket shut and sets the same event. Closing comes
// last, as on any system.

namespace port::platform {

namespace sockets {

namespace {

static_assert(sizeof(SocketAddress) == sizeof(sockaddr_in) && kFamilyIpv4 == AF_INET);
static_assert(offsetof(SocketAddress, family) == offsetof(sockaddr_in, sin_family));
static_assert(offsetof(SocketAddress, port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(SocketAddress, address) == offsetof(sockaddr_in, sin_addr));
static_assert(sizeof(Descriptor) >= sizeof(SOCKET) && kInvalidDescriptor == -1 &&
              INVALID_SOCKET == static_cast<SOCKET>(-1));

SOCKET Native(Descriptor descriptor) { return static_cast<SOCKET>(descriptor); }

// Not in every SDK's mswsock.h: the switch for "network reset" reports on a datagram socket.
constexpr DWORD kSioUdpNetReset = _WSAIOW(IOC_VENDOR, 15);

// How long a send waits before it tries again when the system said the socket could take
// a datagram and the send would still block.
constexpr DWORD kWritableRetryMs = 1;

int RecordWsaError() {
  const int code = WSAGetLastError();
  SetLastSocketError(code);
  return code;
}

// What the receive waits on, one for each socket made by CreateUdp.
struct Wake {
  explicit Wake(WSAEVENT event) : readable(event) {}
  ~Wake() { WSACloseEvent(readable); }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  WSAEVENT readable;
  std::atomic<bool> shut{false};
};

class WakeRegistry {
 public:
  // False, with the error recorded, when there was no memory for the entry.
  bool Add(SOCKET socket, WSAEVENT readable) {
    try {
      auto wake = std::make_shared<Wake>(readable);
      const SrwHold hold(lock_);
      wakes_[socket] = std::move(wake);
      return true;
    } catch (const std::bad_alloc&) {
      SetLastSocketError(WSA_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  std::shared_ptr<Wake> Find(SOCKET socket) {
    AcquireSRWLockShared(&lock_);
    const auto it = wakes_.find(socket);
    std::shared_ptr<Wake> wake = it != wakes_.end() ? it->second : nullptr;
    ReleaseSRWLockShared(&lock_);
    return wake;
  }
  void Remove(SOCKET socket) {
    std::shared_ptr<Wake> wake;  // Released after the lock: its event is closed then.
    const SrwHold hold(lock_);
    const auto it = wakes_.find(socket);
    if (it != wakes_.end()) {
      wake = std::move(it->second);
      wakes_.erase(it);
    }
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::unordered_map<SOCKET, std::shared_ptr<Wake>> wakes_;
};

// At namespace scope, made as the DLL loads: a function's own static is made under the
// C++ runtime's guard, whose first use on a host thread leaves a record of that thread in the
// statically linked threading runtime (an event and a thread handle) when the DLL unloads.
WakeRegistry gWakes;

WakeRegistry& Wakes() { return gWakes; }

// The library use of every socket and port made here, counted as one: WSAStartup at the
// first, WSACleanup after the last, under one lock. The last WSACleanup of a process forgets
// every socket of it, and Wine does so without regard to a socket another thread is making
// meanwhile (its socket list is cleared after the sockets are closed), so that socket would be
// gone under its port. Counted here, the library's last cleanup never runs beside a start
// of this module's own.
class LibraryUse {
 public:
  // 0, or WSAStartup's error with nothing held.
  int Acquire() {
    const SrwHold hold(lock_);
    if (users_ == 0) {
      WSADATA data{};
      const int started = WSAStartup(MAKEWORD(2, 2), &data);
      if (started != 0) {
        return started;
      }
    }
    ++users_;
    return 0;
  }
  void Release() {
    const SrwHold hold(lock_);
    if (users_ > 0 && --users_ == 0) {
      WSACleanup();
    }
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  int users_ = 0;
};

// At namespace scope for the reason given at gWakes.
LibraryUse gLibraryUse;

// The area a datagram goes to: one run, or the two of a split area, filled in order.
struct Area {
  WSABUF runs[2];
  DWORD count;
  std::int32_t room;  // both runs together
};

Area MakeArea(std::uint8_t* first, std::int32_t firstSize, std::uint8_t* second,
              std::int32_t secondSize) {
  Area area{};
  const std::int32_t one = firstSize > 0 ? firstSize : 0;
  // The two runs together stay within a count's range.
  const std::int32_t two =
      second != nullptr && secondSize > 0
          ? std::min(secondSize, std::numeric_limits<std::int32_t>::max() - one)
          : 0;
  area.runs[0].buf = reinterpret_cast<char*>(first);
  area.runs[0].len = static_cast<ULONG>(one);
  area.runs[1].buf = reinterpret_cast<char*>(second);
  area.runs[1].len = static_cast<ULONG>(two);
  area.count = two > 0 ? 2 : 1;
  area.room = one + two;
  return area;
}

constexpr std::int32_t kWouldBlock = -2;

// One datagram, without waiting: its bytes, -1 on failure (recorded), or kWouldBlock.
std::int32_t ReceiveNow(SOCKET socket, Area& area, SocketAddress& sender,
                        std::int32_t& datagramSize) {
  int length = static_cast<int>(sizeof(SocketAddress));
  DWORD received = 0;
  DWORD flags = 0;
  if (WSARecvFrom(socket, area.runs, area.count, &received, &flags,
                  reinterpret_cast<sockaddr*>(&sender), &length, nullptr, nullptr) == 0) {
    datagramSize = static_cast<std::int32_t>(received);
    return static_cast<std::int32_t>(received);
  }
  const int code = WSAGetLastError();
  if (code == WSAEMSGSIZE) {
    // The area holds the datagram's first bytes and the rest is gone; Winsock does not tell
    // how many there were, only that there were more.
    datagramSize = area.room < std::numeric_limits<std::int32_t>::max() ? area.room + 1 : area.room;
    return area.room;
  }
  if (code == WSAEWOULDBLOCK) {
    return kWouldBlock;
  }
  if (code == WSAESHUTDOWN) {
    datagramSize = 0;
    return 0;
  }
  SetLastSocketError(code);
  datagramSize = 0;
  return -1;
}

// One datagram, waiting for it: as ReceiveNow, but never kWouldBlock. A socket that was
// shut down answers 0, like an empty datagram.
std::int32_t ReceiveWaiting(SOCKET socket, Area& area, SocketAddress& sender,
                            std::int32_t& datagramSize) {
  const std::shared_ptr<Wake> wake = Wakes().Find(socket);
  for (;;) {
    if (wake != nullptr) {
      // Reset before the receive: a datagram that comes after a receive that found none
      // sets the event again, so none is slept through.
      WSAResetEvent(wake->readable);
      if (wake->shut.load(std::memory_order_acquire)) {
        datagramSize = 0;
        return 0;
      }
    }
    const std::int32_t received = ReceiveNow(socket, area, sender, datagramSize);
    if (received != kWouldBlock) {
      return received;
    }
    if (wake == nullptr) {
      // Not a socket of ours, yet non-blocking: nothing here could wake the thread.
      SetLastSocketError(WSAEWOULDBLOCK);
      return -1;
    }
    const WaitResult result = WaitStoppable(wake->readable, INFINITE);
    if (result == WaitResult::kStopRequested) {
      ThrowStop();
    }
    if (result == WaitResult::kFailed) {
      SetLastSocketError(static_cast<int>(GetLastError()));
      return -1;
    }
  }
}

bool IsShut(SOCKET socket) {
  const std::shared_ptr<Wake> wake = Wakes().Find(socket);
  return wake != nullptr && wake->shut.load(std::memory_order_acquire);
}

// Waits until the socket can take a datagram again; false when it was shut down meanwhile.
bool WaitWritable(SOCKET socket) {
  for (;;) {
    if (IsShut(socket)) {
      return false;
    }
    WSAPOLLFD poll{};
    poll.fd = socket;
    poll.events = POLLWRNORM;
    // Bounded, so that a shutdown meanwhile is seen.
    const int rc = Calls().wsaPoll(&poll, 1, 50);
    if (rc < 0) {
      return false;
    }
    if (rc > 0) {
      return true;
    }
  }
}

}  // namespace

bool StartLibrary() {
  // A failure shows again at the first socket call, which then fails with its own error.
  return gLibraryUse.Acquire() == 0;
}

void StopLibrary() { gLibraryUse.Release(); }

Descriptor CreateUdp() {
  // Each socket holds the library for its life, so that the free functions work without a
  // port around them; Close lets go again.
  const int started = gLibraryUse.Acquire();
  if (started != 0) {
    SetLastSocketError(started);
    return kInvalidDescriptor;
  }
  SOCKET socket =
      WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    RecordWsaError();
    gLibraryUse.Release();
    return kInvalidDescriptor;
  }
  // Without them, an ICMP "port unreachable" for an earlier send fails a later receive with
  // WSAECONNRESET, and a "time exceeded" with WSAENETRESET; a datagram socket has no
  // connection to reset. Best effort: a system without the switch (Wine has no "network
  // reset" one) reports nothing of the kind either.
  for (const DWORD reportSwitch : {static_cast<DWORD>(SIO_UDP_CONNRESET), kSioUdpNetReset}) {
    BOOL reports = FALSE;
    DWORD returned = 0;
    static_cast<void>(Calls().wsaIoctl(socket, reportSwitch, &reports, sizeof reports, nullptr, 0,
                                       &returned, nullptr, nullptr));
  }
  WSAEVENT const readable = WSACreateEvent();
  if (readable == WSA_INVALID_EVENT) {
    RecordWsaError();
    ::closesocket(socket);
    gLibraryUse.Release();
    return kInvalidDescriptor;
  }
  if (WSAEventSelect(socket, readable, FD_READ) != 0) {
    RecordWsaError();
    WSACloseEvent(readable);
    ::closesocket(socket);
    gLibraryUse.Release();
    return kInvalidDescriptor;
  }
  if (!Wakes().Add(socket, readable)) {
    WSACloseEvent(readable);
    ::closesocket(socket);
    gLibraryUse.Release();
    return kInvalidDescriptor;
  }
  return static_cast<Descriptor>(socket);
}

bool Bind(Descriptor descriptor, const SocketAddress& address) {
  if (::bind(Native(descriptor), reinterpret_cast<const sockaddr*>(&address),
             static_cast<int>(sizeof address)) == 0) {
    return true;
  }
  RecordWsaError();
  return false;
}

bool GetBoundAddress(Descriptor descriptor, SocketAddress& address) {
  std::memset(&address, 0, sizeof(address));
  int length = static_cast<int>(sizeof address);
  if (::getsockname(Native(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    RecordWsaError();
    std::memset(&address, 0, sizeof(address));
    return false;
  }
  return true;
}

std::int32_t ReceiveFrom(Descriptor descriptor, std::uint8_t* area, std::int32_t size,
                         SocketAddress& sender, std::int32_t& datagramSize) {
  Area runs = MakeArea(area, size, nullptr, 0);
  return ReceiveWaiting(Native(descriptor), runs, sender, datagramSize);
}

namespace {

// Winsock has no call that takes several datagrams, so the batch is one receive per
// datagram: the first waited for (with `wait`) or looked for, then only what is queued
// already.
std::int32_t ReceiveSlots(SOCKET socket, ReceiveSlot* slots, std::int32_t count, bool wait) {
  if (count < 1) {
    return 0;
  }
  const std::int32_t wanted = count < kMaxReceiveBatch ? count : kMaxReceiveBatch;
  for (std::int32_t filled = 0; filled < wanted; ++filled) {
    ReceiveSlot& slot = slots[filled];
    Area area = MakeArea(slot.area, slot.size, slot.more, slot.moreSize);
    if (filled == 0) {
      std::int32_t received = 0;
      if (wait) {
        received = ReceiveWaiting(socket, area, slot.sender, slot.datagramSize);
      } else if (IsShut(socket)) {
        // The shutdown is marked in the wake-up record; a receive that does not wait may not
        // tell it.
        slot.datagramSize = 0;
      } else {
        received = ReceiveNow(socket, area, slot.sender, slot.datagramSize);
        if (received == kWouldBlock) {
          return 0;
        }
      }
      if (received < 0) {
        return -1;
      }
      slot.count = received;
      if (received == 0 && IsShut(socket)) {
        return 1;  // Shut down: one empty slot, and nothing more to take.
      }
      continue;
    }
    // Nothing more queued, or a failure, which the next call meets again and answers.
    const std::int32_t more = ReceiveNow(socket, area, slot.sender, slot.datagramSize);
    if (more < 0) {
      return filled;
    }
    slot.count = more;
  }
  return wanted;
}

}  // namespace

std::int32_t ReceiveBatch(Descriptor descriptor, ReceiveSlot* slots, std::int32_t count) {
  return ReceiveSlots(Native(descriptor), slots, count, true);
}

std::int32_t ReceiveQueued(Descriptor descriptor, ReceiveSlot* slots, std::int32_t count) {
  return ReceiveSlots(Native(descriptor), slots, count, false);
}

bool WaitReadable(Descriptor descriptor) {
  const SOCKET socket = Native(descriptor);
  const std::shared_ptr<Wake> wake = Wakes().Find(socket);
  for (;;) {
    // Reset before the look, as in ReceiveWaiting, so that no datagram is slept through.
    if (wake != nullptr) {
      WSAResetEvent(wake->readable);
      if (wake->shut.load(std::memory_order_acquire)) {
        return true;
      }
    }
    WSAPOLLFD look{};
    look.fd = socket;
    look.events = POLLRDNORM;
    const int rc = WSAPoll(&look, 1, 0);
    if (rc != 0 || wake == nullptr) {
      // Readable, failed (the receive that follows meets it), or nothing to wait on.
      return true;
    }
    const WaitResult result = WaitStoppable(wake->readable, INFINITE);
    if (result == WaitResult::kStopRequested) {
      ThrowStop();
    }
    if (result == WaitResult::kFailed) {
      SetLastSocketError(static_cast<int>(GetLastError()));
      return false;
    }
  }
}

std::int32_t QueuedDatagramSize(Descriptor /*descriptor*/) {
  SetLastSocketError(WSAEOPNOTSUPP);
  return -1;
}

bool PeeksDatagramSize() { return false; }

std::int32_t SendTo(Descriptor descriptor, const std::uint8_t* data, std::int32_t count,
                    const SocketAddress& destination) {
  // Winsock may send to 0.0.0.0 (delivering it to this machine), which no caller means.
  if (destination.address == htonl(INADDR_ANY)) {
    SetLastSocketError(WSAEADDRNOTAVAIL);
    return -1;
  }
  if (count < 0) {
    SetLastSocketError(WSAEINVAL);
    return -1;
  }
  const SOCKET socket = Native(descriptor);
  // A socket that was shut down sends nothing more, also where the system took the shutdown
  // of an unconnected socket as none.
  if (IsShut(socket)) {
    SetLastSocketError(WSAESHUTDOWN);
    return -1;
  }
  for (bool retried = false;; retried = true) {
    const int sent = Calls().sendTo(socket, reinterpret_cast<const char*>(data), count, 0,
                                    reinterpret_cast<const sockaddr*>(&destination),
                                    static_cast<int>(sizeof destination));
    if (sent >= 0) {
      return sent;
    }
    const int code = RecordWsaError();
    if (code != WSAEWOULDBLOCK) {
      return -1;
    }
    // The sockets here are non-blocking (see the top); a full send buffer is waited out as a
    // blocking socket would. The system may say the socket is writable while this datagram
    // still does not fit: a retry after such an answer waits a moment first, so that the
    // send does not turn into a busy loop.
    if (retried) {
      static_cast<void>(PreciseWait(nullptr, nullptr, kWritableRetryMs));
    }
    if (!WaitWritable(socket)) {
      return -1;
    }
  }
}

bool Shutdown(Descriptor descriptor) {
  const SOCKET socket = Native(descriptor);
  const bool stopped = ::shutdown(socket, SD_BOTH) == 0;
  const int code = stopped ? 0 : WSAGetLastError();
  const std::shared_ptr<Wake> wake = Wakes().Find(socket);
  if (wake != nullptr) {
    wake->shut.store(true, std::memory_order_release);
    WSASetEvent(wake->readable);
    return true;
  }
  // An unconnected datagram socket may answer WSAENOTCONN, shut down all the same.
  if (stopped || code == WSAENOTCONN) {
    return true;
  }
  SetLastSocketError(code);
  return false;
}

namespace {

// Gives back what CreateUdp took for the socket beside the number itself: its wake-up
// record and its use of the library. Answers whether the socket was one of CreateUdp's.
bool ReleaseOwnParts(SOCKET socket) {
  const bool ours = Wakes().Find(socket) != nullptr;
  Wakes().Remove(socket);
  return ours;
}

}  // namespace

void Close(Descriptor descriptor) {
  const SOCKET socket = Native(descriptor);
  const bool ours = ReleaseOwnParts(socket);
  if (::closesocket(socket) != 0) {
    RecordWsaError();
  }
  if (ours) {
    gLibraryUse.Release();  // The library use that CreateUdp took for this socket.
  }
}

void Forget(Descriptor descriptor) {
  if (ReleaseOwnParts(Native(descriptor))) {
    gLibraryUse.Release();
  }
}

bool SetReceiveQueueSize(Descriptor descriptor, std::int32_t bytes) {
  int size = 0;
  int length = static_cast<int>(sizeof size);
  if (::getsockopt(Native(descriptor), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size),
                   &length) != 0) {
    RecordWsaError();
    return false;
  }
  // A queue already larger is kept.
  if (size >= bytes) {
    return true;
  }
  size = bytes;
  if (::setsockopt(Native(descriptor), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                   static_cast<int>(sizeof size)) != 0) {
    RecordWsaError();
    return false;
  }
  return true;
}

bool DropDatagramsLongerThan(Descriptor /*descriptor*/, std::int32_t /*bytes*/) {
  // Winsock has no socket filter: a longer datagram fails the receive that meets it.
  SetLastSocketError(WSAEOPNOTSUPP);
  return false;
}

bool JoinGroup(Descriptor descriptor, std::uint32_t group, std::uint32_t localInterface) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = localInterface;
  if (::setsockopt(Native(descriptor), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                   reinterpret_cast<const char*>(&request),
                   static_cast<int>(sizeof request)) != 0) {
    RecordWsaError();
    return false;
  }
  return true;
}

bool IsSocketGone(int code) { return code == WSAENOTSOCK || code == WSAEBADF; }

int MessageTooLongError() { return WSAEMSGSIZE; }

int OutOfMemoryError() { return WSA_NOT_ENOUGH_MEMORY; }

int InvalidArgumentError() { return WSAEINVAL; }

}  // namespace sockets

}  // namespace port::platform
