#include "Port/Platform/Socket.h"

#include <arpa/inet.h>    /* inet_aton(), inet_ntop() */
#include <linux/filter.h> /* sock_filter, sock_fprog, BPF_* */
#include <netinet/udp.h>  /* udphdr */
#include <poll.h>         /* poll() */
#include <sys/socket.h>   /* socket(), recvmsg(), recvmmsg(), sendto(), shutdown() */
#include <sys/uio.h>      /* iovec */

#include <unistd.h> /* close() */
#include <algorithm>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Port/Platform/LastError.h"

namespace port::platform {

namespace sockets {

namespace {

// The record is handed to the system as it is.
static_assert(sizeof(SocketAddress) == sizeof(sockaddr_in) && kFamilyIpv4 == AF_INET);
static_assert(offsetof(SocketAddress, family) == offsetof(sockaddr_in, sin_family));
static_assert(offsetof(SocketAddress, port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(SocketAddress, address) == offsetof(sockaddr_in, sin_addr));
static_assert(sizeof(sa_family_t) == sizeof(std::uint16_t));

// Descriptors are ints here; the wider type is for systems whose sockets are handles.
int Fd(Descriptor descriptor) { return static_cast<int>(descriptor); }

// Records errno as the socket error of this thread and answers it.
int RecordErrno() {
  const int code = errno;
  SetLastSocketError(code);
  return code;
}

socklen_t AddressLength() { return static_cast<socklen_t>(sizeof(SocketAddress)); }

}  // namespace

bool StartLibrary() { return true; }

void StopLibrary() {}

Descriptor CreateUdp() {
  const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    RecordErrno();
    return kInvalidDescriptor;
  }
  return descriptor;
}

bool Bind(Descriptor descriptor, const SocketAddress& address) {
  // bind() is not restarted after EINTR on every system; retrying is harmless because a
  // bind that was interrupted has not bound.
  for (;;) {
    if (::bind(Fd(descriptor), reinterpret_cast<const sockaddr*>(&address), AddressLength()) == 0) {
      return true;
    }
    if (errno != EINTR) {
      RecordErrno();
      return false;
    }
  }
}

bool GetBoundAddress(Descriptor descriptor, SocketAddress& address) {
  std::memset(&address, 0, sizeof(address));
  socklen_t length = AddressLength();
  if (::getsockname(Fd(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    RecordErrno();
    std::memset(&address, 0, sizeof(address));
    return false;
  }
  return true;
}

std::int32_t ReceiveFrom(Descriptor descriptor, std::uint8_t* area, std::int32_t size,
                         SocketAddress& sender, std::int32_t& datagramSize) {
  iovec part{};
  part.iov_base = area;
  part.iov_len = size > 0 ? static_cast<std::size_t>(size) : 0U;
  for (;;) {
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = AddressLength();
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // With MSG_TRUNC in the flags the answer is the datagram's real length, also when it was
    // longer than the area; msg_flags then carries MSG_TRUNC as well.
    const ssize_t received = ::recvmsg(Fd(descriptor), &message, MSG_TRUNC);
    if (received >= 0) {
      datagramSize = static_cast<std::int32_t>(received);
      if ((message.msg_flags & MSG_TRUNC) != 0 || received > static_cast<ssize_t>(part.iov_len)) {
        return static_cast<std::int32_t>(part.iov_len);
      }
      return static_cast<std::int32_t>(received);
    }
    if (errno != EINTR) {
      RecordErrno();
      datagramSize = 0;
      return -1;
    }
  }
}

namespace {

// One datagram into one slot of a single run, as ReceiveMessages would take it. A receive of
// one datagram is the common case for large ones, and recvfrom skips the message headers
// and the batch loop that recvmmsg goes through for it.
std::int32_t ReceiveOne(Descriptor descriptor, ReceiveSlot& slot, int flags) {
  const std::int32_t room = slot.size > 0 ? slot.size : 0;
  for (;;) {
    socklen_t length = AddressLength();
    // MSG_TRUNC: the answer is the datagram's real length.
    const ssize_t received = ::recvfrom(Fd(descriptor), slot.area, static_cast<std::size_t>(room),
                                        (flags & ~MSG_WAITFORONE) | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&slot.sender), &length);
    if (received >= 0) {
      slot.datagramSize = static_cast<std::int32_t>(received);
      slot.count = received > room ? room : static_cast<std::int32_t>(received);
      return 1;
    }
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return 0;
    }
    if (errno != EINTR) {
      RecordErrno();
      return -1;
    }
  }
}

// The batch receive with `flags` beside MSG_TRUNC: MSG_WAITFORONE waits for the first
// datagram only, MSG_DONTWAIT for none. A look that finds nothing queued answers 0.
std::int32_t ReceiveMessages(Descriptor descriptor, ReceiveSlot* slots, std::int32_t count,
                             int flags) {
  if (count < 1) {
    return 0;
  }
  if (count == 1 && (slots[0].more == nullptr || slots[0].moreSize <= 0)) {
    return ReceiveOne(descriptor, slots[0], flags);
  }
  const auto wanted = static_cast<unsigned>(count < kMaxReceiveBatch ? count : kMaxReceiveBatch);
  // Two parts per slot: the area's first run, and its second when it has one.
  iovec parts[kMaxReceiveBatch][2];
  std::int32_t room[kMaxReceiveBatch] = {};
  mmsghdr messages[kMaxReceiveBatch];
  for (unsigned i = 0; i < wanted; ++i) {
    const std::int32_t first = slots[i].size > 0 ? slots[i].size : 0;
    // The two runs together stay within a count's range.
    const std::int32_t second = slots[i].more != nullptr && slots[i].moreSize > 0
                                    ? std::min(slots[i].moreSize, INT32_MAX - first)
                                    : 0;
    parts[i][0].iov_base = slots[i].area;
    parts[i][0].iov_len = static_cast<std::size_t>(first);
    parts[i][1].iov_base = slots[i].more;
    parts[i][1].iov_len = static_cast<std::size_t>(second);
    room[i] = first + second;
    std::memset(&messages[i], 0, sizeof(messages[i]));
    messages[i].msg_hdr.msg_name = &slots[i].sender;
    messages[i].msg_hdr.msg_namelen = AddressLength();
    messages[i].msg_hdr.msg_iov = parts[i];
    messages[i].msg_hdr.msg_iovlen = second > 0 ? 2 : 1;
  }
  for (;;) {
    // MSG_TRUNC: each length is the datagram's real one.
    const int received = ::recvmmsg(Fd(descriptor), messages, wanted, flags | MSG_TRUNC, nullptr);
    if (received >= 0) {
      for (int i = 0; i < received; ++i) {
        const auto length = static_cast<std::int32_t>(messages[i].msg_len);
        const bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || length > room[i];
        slots[i].datagramSize = length;
        slots[i].count = cut ? room[i] : length;
      }
      return received;
    }
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return 0;
    }
    if (errno != EINTR) {
      RecordErrno();
      return -1;
    }
  }
}

}  // namespace

std::int32_t ReceiveBatch(Descriptor descriptor, ReceiveSlot* slots, std::int32_t count) {
  // Only the first datagram is waited for, so a batch never waits for datagrams that have
  // not come.
  return ReceiveMessages(descriptor, slots, count, MSG_WAITFORONE);
}

std::int32_t ReceiveQueued(Descriptor descriptor, ReceiveSlot* slots, std::int32_t count) {
  return ReceiveMessages(descriptor, slots, count, MSG_DONTWAIT);
}

bool WaitReadable(Descriptor descriptor) {
  pollfd look{};
  look.fd = Fd(descriptor);
  look.events = POLLIN;
  for (;;) {
    // A shutdown, an error and a descriptor that is no socket all answer at once; the
    // receive that follows meets them.
    if (::poll(&look, 1, -1) >= 0) {
      return true;
    }
    if (errno != EINTR) {
      RecordErrno();
      return false;
    }
  }
}

std::int32_t QueuedDatagramSize(Descriptor descriptor) {
  for (;;) {
    // MSG_TRUNC with no room: the answer is the datagram's size, and nothing is copied.
    const ssize_t size = ::recv(Fd(descriptor), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size >= 0) {
      return static_cast<std::int32_t>(size);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return kNothingQueued;
    }
    if (errno != EINTR) {
      RecordErrno();
      return -1;
    }
  }
}

bool PeeksDatagramSize() { return true; }

std::int32_t SendTo(Descriptor descriptor, const std::uint8_t* data, std::int32_t count,
                    const SocketAddress& destination) {
  if (destination.address == htonl(INADDR_ANY)) {
    SetLastSocketError(EADDRNOTAVAIL);
    return -1;
  }
  if (count < 0) {
    SetLastSocketError(EINVAL);
    return -1;
  }
  for (;;) {
    // MSG_NOSIGNAL: a send on a socket that is being shut down must not raise SIGPIPE in the
    // host's process.
    const ssize_t sent =
        ::sendto(Fd(descriptor), data, static_cast<std::size_t>(count), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), AddressLength());
    if (sent >= 0) {
      return static_cast<std::int32_t>(sent);
    }
    if (errno != EINTR) {
      RecordErrno();
      return -1;
    }
  }
}

bool Shutdown(Descriptor descriptor) {
  if (::shutdown(Fd(descriptor), SHUT_RDWR) == 0) {
    return true;
  }
  // An unconnected datagram socket answers ENOTCONN, yet the system has shut it down and
  // woken its receivers all the same.
  if (errno == ENOTCONN) {
    return true;
  }
  RecordErrno();
  return false;
}

void Close(Descriptor descriptor) {
  // Not retried after EINTR: on this system the descriptor is released even then, and a
  // second close could hit a number that another thread has just been given.
  if (::close(Fd(descriptor)) != 0) {
    RecordErrno();
  }
}

// The layer holds nothing for a descriptor here but the descriptor itself.
void Forget(Descriptor /*descriptor*/) {}

bool SetReceiveQueueSize(Descriptor descriptor, std::int32_t bytes) {
  int asked = 0;
  socklen_t length = static_cast<socklen_t>(sizeof(asked));
  if (::getsockopt(Fd(descriptor), SOL_SOCKET, SO_RCVBUF, &asked, &length) != 0) {
    RecordErrno();
    return false;
  }
  // The system answers twice what it was asked for (its bookkeeping counts against the
  // queue); a queue already larger is kept.
  if (asked / 2 >= bytes) {
    return true;
  }
  asked = bytes;
  if (::setsockopt(Fd(descriptor), SOL_SOCKET, SO_RCVBUF, &asked,
                   static_cast<socklen_t>(sizeof(asked))) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool DropDatagramsLongerThan(Descriptor descriptor, std::int32_t bytes) {
  if (bytes < 0) {
    errno = EINVAL;
    RecordErrno();
    return false;
  }
  // A socket filter sees the datagram from its UDP header on: keep it whole when it is no
  // longer than the header and `bytes`, drop it (keep nothing) otherwise.
  const auto longest =
      static_cast<std::uint32_t>(sizeof(udphdr)) + static_cast<std::uint32_t>(bytes);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, longest, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFU),
  };
  const sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  if (::setsockopt(Fd(descriptor), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                   static_cast<socklen_t>(sizeof(program))) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool JoinGroup(Descriptor descriptor, std::uint32_t group, std::uint32_t localInterface) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = localInterface;
  if (::setsockopt(Fd(descriptor), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                   static_cast<socklen_t>(sizeof(request))) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool IsSocketGone(int code) { return code == EBADF || code == ENOTSOCK; }

int MessageTooLongError() { return EMSGSIZE; }

int OutOfMemoryError() { return ENOMEM; }

int InvalidArgumentError() { return EINVAL; }

}  // namespace sockets

}  // namespace port::platform
