// IPv4 UDP sockets as the transport sees them: free functions over raw descriptors in
// `sockets`, and `Socket`, which owns one descriptor and closes it only once nobody can still
// use it.
//
// Every function that calls the system retries EINTR and records the system's error code with
// SetLastSocketError (LastError.h) at once, before any other call can change it. On success
// the socket error is left as it was.
//
// Address records have the system's IPv4 layout (see SocketAddress), so that the back end
// hands them to the system as they are. Only this layer converts them to and from numbers
// and text.
#ifndef PORT_PLATFORM_SOCKET_H
#define PORT_PLATFORM_SOCKET_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace port::platform {

// An IPv4 socket address record: 16-bit address family, 16-bit port and 32-bit address in
// network byte order, eight zero bytes; 16 bytes in all, the layout the system's own record
// has. All zero is "no address".
struct SocketAddress {
  std::uint16_t family;
  std::uint16_t port;
  std::uint32_t address;
  std::uint8_t zero[8];
};
static_assert(sizeof(SocketAddress) == 16, "the record must keep the system's layout");

namespace sockets {

// A socket as the system names it: wide enough for a descriptor and for a handle.
using Descriptor = std::intptr_t;
inline constexpr Descriptor kInvalidDescriptor = -1;
// The IPv4 address family's number in the record (the system's AF_INET, the same on every
// system this builds for; each back end checks it).
inline constexpr std::uint16_t kFamilyIpv4 = 2;

// Starting and stopping the socket library, where the system has one to start (nothing to do
// on POSIX). StartLibrary answers whether it took a use of the library; only such a use is
// given back with StopLibrary.
bool StartLibrary();
void StopLibrary();

// A new IPv4 datagram socket (not inherited by child processes), or kInvalidDescriptor.
Descriptor CreateUdp();
bool Bind(Descriptor descriptor, const SocketAddress& address);
// The address and port the descriptor is bound to. False (record all zero) on failure.
bool GetBoundAddress(Descriptor descriptor, SocketAddress& address);

// Receives one datagram into `area` (`size` bytes) and answers the bytes placed there, or -1.
// `datagramSize` receives the datagram's size: larger than the answer when the datagram did
// not fit and was cut (the system cuts silently; this is how a caller notices). It is the
// real size where the system tells it, otherwise the answer + 1.
// A socket that was shut down answers 0, like an empty datagram.
std::int32_t ReceiveFrom(Descriptor descriptor, std::uint8_t* area, std::int32_t size,
                         SocketAddress& sender, std::int32_t& datagramSize);

// One datagram of a batch receive: the caller gives the area, the receive fills the rest.
//
// The area is where the datagram's bytes go straight from the system, with no copy in
// between: a block handed on as it is, or the free space of a ring buffer. The free space of
// a ring may be split, so the area is `size` bytes at `area` continued by `moreSize` bytes at
// `more` (null and 0: one run). A back end must fill the first run before the second (a
// scatter receive), place nothing outside the two, and answer a datagram that did not fit
// with `count` = size + moreSize and a larger `datagramSize`, so that the caller can drop it
// whole.
struct ReceiveSlot {
  std::uint8_t* area;
  std::int32_t size;
  std::int32_t count;  // bytes placed in the area, the first run filled first
  // The datagram's real size, above `count` when it was cut. Where the system does not tell
  // the size of a cut datagram (Winsock), it is `count` + 1.
  std::int32_t datagramSize;
  SocketAddress sender;
  std::uint8_t* more = nullptr;  // the area's second run, or null
  std::int32_t moreSize = 0;
};

// The most slots one ReceiveBatch fills.
inline constexpr std::int32_t kMaxReceiveBatch = 64;

// Receives up to `count` datagrams (at most kMaxReceiveBatch) with one system call: waits for
// the first, then takes only what is queued already. With `count` 1 it is the receive of one
// datagram into a caller's area, split or not. Answers how many slots were filled, or
// -1 when the first receive failed; a failure after the first datagram is kept by the system
// and answered by the next call. A socket that was shut down fills slots with 0 bytes, like
// empty datagrams.
std::int32_t ReceiveBatch(Descriptor descriptor, ReceiveSlot* slots, std::int32_t count);
// As ReceiveBatch, but without waiting for the first datagram either: answers 0 at once when
// none is queued. A socket that was shut down answers empty slots where the system tells a
// shutdown without waiting (Winsock, through the socket's wake-up record), and 0 where it
// does not (recvmmsg without waiting answers "nothing queued" then); Socket::ReceiveQueued
// answers the empty slots on every system.
std::int32_t ReceiveQueued(Descriptor descriptor, ReceiveSlot* slots, std::int32_t count);

// Blocks until the socket has a datagram queued, a pending error, or was shut down; takes
// nothing. False when the wait itself failed (recorded).
bool WaitReadable(Descriptor descriptor);
// The size of the datagram queued first, without taking it and without waiting:
// kNothingQueued when none is, -1 on failure (recorded, and left for the next receive to
// meet). Only where PeeksDatagramSize(); elsewhere it fails.
inline constexpr std::int32_t kNothingQueued = -2;
std::int32_t QueuedDatagramSize(Descriptor descriptor);
// Whether this system tells a queued datagram's size without taking it (Winsock does not).
bool PeeksDatagramSize();

// Sends one datagram and answers the bytes taken, or -1. A destination of 0.0.0.0 fails
// (EADDRNOTAVAIL): this system would deliver it to itself, which no caller means.
std::int32_t SendTo(Descriptor descriptor, const std::uint8_t* data, std::int32_t count,
                    const SocketAddress& destination);

// Stops both directions. A receive blocked on the descriptor returns at once; a closed
// descriptor would not wake it on this system.
bool Shutdown(Descriptor descriptor);
void Close(Descriptor descriptor);
// For a number that is no longer this layer's socket (see Socket::Abandon): gives back what
// the layer holds for it beside the number (on Windows its wake-up record and its use of
// Winsock), and leaves the number itself alone.
void Forget(Descriptor descriptor);

// Asks the system to queue up to `bytes` of received datagrams on the socket (its receive
// buffer) while nobody takes them. Best effort: a system may give less (Linux gives at most
// net.core.rmem_max, and counts its own bookkeeping in it) and never gives less than before.
bool SetReceiveQueueSize(Descriptor descriptor, std::int32_t bytes);

// Has the system drop, before they are queued, the datagrams whose payload is longer than
// `bytes`, so that every datagram the socket answers fits in `bytes`. False where the
// system cannot (Winsock) or refused (recorded): such datagrams are then queued as any.
bool DropDatagramsLongerThan(Descriptor descriptor, std::int32_t bytes);

// Joins the IPv4 multicast group `group` on `localInterface` (INADDR_ANY: the system picks),
// both in network byte order, on the socket itself.
bool JoinGroup(Descriptor descriptor, std::uint32_t group, std::uint32_t localInterface);

// An AF_INET record with all other bytes zero; only the low 16 bits of `port` count.
SocketAddress MakeAddress(std::uint32_t networkAddress, std::int32_t port);
// The record's port in host order (0 to 65535).
std::int32_t PortOf(const SocketAddress& address);
std::uint32_t AnyAddress();
// Address text to an address in network order, read as the system's inet_addr reads it:
// one to four parts, each decimal, octal (leading 0) or hexadecimal (leading 0x), the last
// filling the bytes left ("127.1", "2130706433"); a blank or line end and whatever follows
// it are ignored. No name resolution. False for null, for text that does not convert, and
// for 255.255.255.255, which inet_addr cannot tell from its failure: no text may become a
// broadcast.
bool TextToAddress(const char* text, std::uint32_t& networkAddress);
// The record's address as dotted-quad text. All `size` bytes of `text` are zeroed first; the
// text is cut to fit and always ends in a zero. False when `text` is null or `size` < 1.
bool AddressToText(const SocketAddress& address, char* text, std::int32_t size);
// Whether the record is a multicast group address (224.0.0.0/4).
bool IsMulticast(std::uint32_t networkAddress);

// Error classes for the receive loop. "Gone" means the descriptor is no longer a socket of
// ours (the number was closed or is something else now): receiving cannot go on.
bool IsSocketGone(int code);
int MessageTooLongError();
int OutOfMemoryError();
int InvalidArgumentError();

}  // namespace sockets

// Owns one IPv4 UDP descriptor.
//
// Contract:
// - Open creates the descriptor (false when the system refused; error in LastSocketError).
// - Bind, BoundAddress, SetReceiveQueueSize, DropDatagramsLongerThan and JoinGroup are
//   called by the owner before the socket is shared.
// - Other threads use the socket only through a Lease. A lease is taken while the owner's
//   lock guarantees the socket is still the owner's (so no lease can be taken once the owner
//   has given the socket up), and may be held and used after that lock is released.
// - ShutDown wakes a blocked receive, ends a look without waiting, and makes later sends
//   fail; WaitUntilUnused blocks until no lease is held. The owner calls both, then destroys
//   the socket: the descriptor is closed only then, so no thread can receive or send on a
//   number that was closed and handed out again by the system.
// - Abandon forgets the descriptor without closing it, for a number that no longer refers to
//   this socket; the destructor then gives back only what the layer held beside the number
//   (sockets::Forget).
class Socket {
 public:
  class Lease;

  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] bool Open();
  bool IsOpen() const { return descriptor_ != sockets::kInvalidDescriptor; }
  sockets::Descriptor Get() const { return descriptor_; }

  bool Bind(const SocketAddress& address) { return sockets::Bind(descriptor_, address); }
  bool BoundAddress(SocketAddress& address) const {
    return sockets::GetBoundAddress(descriptor_, address);
  }
  bool SetReceiveQueueSize(std::int32_t bytes) {
    return sockets::SetReceiveQueueSize(descriptor_, bytes);
  }
  bool DropDatagramsLongerThan(std::int32_t bytes) {
    return sockets::DropDatagramsLongerThan(descriptor_, bytes);
  }
  bool JoinGroup(std::uint32_t group, std::uint32_t localInterface) {
    return sockets::JoinGroup(descriptor_, group, localInterface);
  }
  std::int32_t ReceiveFrom(std::uint8_t* area, std::int32_t size, SocketAddress& sender,
                           std::int32_t& datagramSize) {
    return sockets::ReceiveFrom(descriptor_, area, size, sender, datagramSize);
  }

  std::int32_t ReceiveBatch(sockets::ReceiveSlot* slots, std::int32_t count) {
    return sockets::ReceiveBatch(descriptor_, slots, count);
  }
  // sockets::ReceiveQueued, with one empty slot once ShutDown was called, so that a caller
  // that looks again and again meets the shutdown as in ReceiveBatch.
  std::int32_t ReceiveQueued(sockets::ReceiveSlot* slots, std::int32_t count);
  // sockets::WaitReadable; answers at once once ShutDown was called.
  bool WaitReadable();

  void ShutDown();
  void WaitUntilUnused();
  void Abandon() { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  void AddUser();
  void RemoveUser();

  sockets::Descriptor descriptor_ = sockets::kInvalidDescriptor;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> shut_{false};
  std::mutex usersMutex_;
  std::condition_variable unused_;
  std::int32_t users_ = 0;  // Guarded by usersMutex_.
};

// One thread's use of a Socket, for sending, or for a take by a reader that holds the port's
// receive gate. Empty when default-constructed or moved from.
//
//   port::platform::Socket::Lease lease;
//   { guard of the owner's lock; if (socket_) lease = Socket::Lease(*socket_); }
//   if (lease) lease.SendTo(data, count, destination);   // no lock held
class Socket::Lease {
 public:
  Lease() = default;
  explicit Lease(Socket& socket) : socket_(&socket) { socket_->AddUser(); }
  ~Lease() { Return(); }
  Lease(Lease&& other) noexcept : socket_(other.socket_) { other.socket_ = nullptr; }
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return socket_ != nullptr; }
  std::int32_t SendTo(const std::uint8_t* data, std::int32_t count,
                      const SocketAddress& destination) const {
    return sockets::SendTo(socket_->Get(), data, count, destination);
  }
  std::int32_t ReceiveQueued(sockets::ReceiveSlot* slots, std::int32_t count) const {
    return socket_->ReceiveQueued(slots, count);
  }
  std::int32_t QueuedDatagramSize() const { return sockets::QueuedDatagramSize(socket_->Get()); }

 private:
  void Return();

  Socket* socket_ = nullptr;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_SOCKET_H
