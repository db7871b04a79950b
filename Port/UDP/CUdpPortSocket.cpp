// The socket layer of CUdpPort: opening and shutting down the sockets, the receiver thread
// and sending.
//
// Descriptor lifetime. A descriptor number is reused by the next socket or file that anybody
// in the process opens, so none may be used after its close. The scheme:
// - The sockets are owned by the port (mainSocket_, sendSocket_) and handed out under the
//   UDP lock only: to the receiver thread at its start, as a plain pointer, and to senders
//   as a Socket::Lease, which counts the sender as a user until its send is over.
// - ShutdownSocket takes the sockets and the thread out of the port under the UDP lock (no
//   sender can lease them after that), shuts the sockets down (the blocked receive returns,
//   and sends in progress fail or finish on the port's own socket), waits for the receiver
//   thread, waits until no lease is held, and only then closes the descriptors.
// - The receiver thread never closes anything; it ends when its socket is no longer the
//   port's main socket, or when its descriptor has stopped being a socket.
#include <exception>
#include <memory>
#include <new>

#include "Port/Platform/LastError.h"
#include "Port/Platform/SwallowExceptions.h"
#include "Port/UDP/AddressText.h"
#include "Port/UDP/CUdpPort.h"

namespace platform = port::platform;
namespace sockets = port::platform::sockets;

namespace {

// Room for a dotted quad or a resolved name's address, with its terminator.
constexpr std::int32_t kLocalTextSize = 20;

constexpr char kHandlerException[] = "the data handler raised an exception";

constexpr std::int32_t kFailurePauseMs = 1;

}  // namespace

bool CUdpPort::IsSocketOpen() {
  CLockSectionGuard hold(udpLock_);
  return mainSocket_ != nullptr && !socketLost_;
}

bool CUdpPort::OpenSocket(std::int32_t port, const char* localAddress, const char* group) {
  // Always shut down first: a receiver thread that ended on a lost socket still has to be
  // joined, and its members released.
  ShutdownSocket();
  try {
    return BindAndStart(port, localAddress, group);
  } catch (const std::bad_alloc&) {
    // The sockets, the thread object and the thread's start each need memory. Whatever was
    // in place when it ran out goes again: a socket without its receiver thread would take
    // datagrams that nobody reads, while sends still worked.
    RecordSocketError(sockets::OutOfMemoryError());
    ShutdownSocket();
    return false;
  }
}

bool CUdpPort::BindAndStart(std::int32_t port, const char* localAddress, const char* group) {
  std::uint32_t local = sockets::AnyAddress();
  if (localAddress != nullptr) {
    char text[kLocalTextSize] = {};
    if (!ParseDottedIp(localAddress, text, kLocalTextSize) &&
        !ResolveHostIp(localAddress, text, kLocalTextSize)) {
      return false;
    }
    if (!sockets::TextToAddress(text, local)) {
      return false;
    }
  }

  auto main = std::make_unique<platform::Socket>();
  // With a group the socket is bound on all interfaces so that it receives the group's
  // datagrams; the local address then only chooses the interface of the join and of sends.
  const std::uint32_t bindAddress = group != nullptr ? sockets::AnyAddress() : local;
  if (!main->Open() || !main->Bind(sockets::MakeAddress(bindAddress, port))) {
    Record(CErrorInfo::kSourceSocket, nullptr, 0);
    return false;
  }

  std::unique_ptr<platform::Socket> send;
  if (group != nullptr) {
    std::uint32_t groupAddress = 0;
    if (!sockets::TextToAddress(group, groupAddress) || !sockets::IsMulticast(groupAddress)) {
      // Not a group address: the join could not succeed, and the system would say so with
      // this same code.
      platform::SetLastSocketError(sockets::InvalidArgumentError());
      Record(CErrorInfo::kSourceSocket, nullptr, 0);
      return false;
    }
    if (!main->JoinGroup(groupAddress, local)) {
      Record(CErrorInfo::kSourceSocket, nullptr, 0);
      return false;
    }
    send = std::make_unique<platform::Socket>();
    if (!send->Open() || !send->Bind(sockets::MakeAddress(local, 0))) {
      Record(CErrorInfo::kSourceSocket, nullptr, 0);
      return false;
    }
  }

  platform::SocketAddress bound{};
  static_cast<void>(main->BoundAddress(bound));  // An unread address stays all zero.

  auto receiver = std::make_unique<platform::Thread>();
  {
    CLockSectionGuard hold(udpLock_);
    staging_.Clear();
    mainSocket_ = std::move(main);
    groupJoined_ = group != nullptr;
    sendSocket_ = std::move(send);
    socketLost_ = false;
    localAddress_ = bound;
    // The thread reads mainSocket_ under the lock first, so it is started while the lock is
    // held and stored before anybody can look for it.
    if (receiver->Start(&CUdpPort::ReceiverEntry, this)) {
      receiver_ = std::move(receiver);
      return true;
    }
  }
  Record(CErrorInfo::kSourceSystem, nullptr, 0);
  ShutdownSocket();
  return false;
}

void CUdpPort::ShutdownSocket() {
  std::unique_ptr<platform::Socket> main;
  std::unique_ptr<platform::Socket> send;
  std::unique_ptr<platform::Thread> receiver;
  {
    CLockSectionGuard hold(udpLock_);
    if (mainSocket_ == nullptr && sendSocket_ == nullptr && receiver_ == nullptr) {
      return;
    }
    staging_.Clear();
    main = std::move(mainSocket_);
    send = std::move(sendSocket_);
    groupJoined_ = false;
    socketLost_ = false;
    receiver = std::move(receiver_);
  }
  if (main != nullptr) {
    main->ShutDown();
  }
  if (send != nullptr) {
    send->ShutDown();
  }
  if (receiver != nullptr && !receiver->JoinFor(kReceiverJoinMs)) {
    // The wake by shutdown is reliable, so only a data handler that does not return holds
    // the thread here. It cannot be ended safely by force (it may hold the base lock), and
    // everything it uses must outlive it: wait on.
    static_cast<void>(receiver->JoinFor(-1));
  }
  if (main != nullptr) {
    main->WaitUntilUnused();
  }
  if (send != nullptr) {
    send->WaitUntilUnused();
  }
  // The sockets close here, as `main` and `send` go out of scope.
}

std::int32_t CUdpPort::SendTo(const std::uint8_t* data, std::int32_t len, std::int32_t port,
                              const char* address) {
  if (data == nullptr || len < 1) {
    return 0;
  }
  platform::Socket::Lease lease;
  {
    CLockSectionGuard hold(udpLock_);
    if (mainSocket_ == nullptr || socketLost_) {
      return 0;
    }
    lease = platform::Socket::Lease(sendSocket_ != nullptr ? *sendSocket_ : *mainSocket_);
  }
  // The text is never resolved as a name: what does not convert is a failed send.
  std::uint32_t destination = 0;
  if (!sockets::TextToAddress(address, destination)) {
    platform::SetLastSocketError(sockets::InvalidArgumentError());
    return -1;
  }
  return lease.SendTo(data, len, sockets::MakeAddress(destination, port));
}

void CUdpPort::SetHookContext(void* context) {
  CLockSectionGuard hold(udpLock_);
  hookContext_ = context;
}

void CUdpPort::SetReceiveHook(ReceiveHook hook) {
  CLockSectionGuard hold(udpLock_);
  hook_ = hook;
}

std::int32_t CUdpPort::StagedSize() {
  CLockSectionGuard hold(udpLock_);
  return staging_.Size();
}

std::int32_t CUdpPort::ReadStaged(std::uint8_t* dst, std::int32_t n) {
  CLockSectionGuard hold(udpLock_);
  return staging_.Pop(dst, n);
}

bool CUdpPort::GetLastSender(char* dst, std::int32_t len, std::int32_t* port) {
  platform::SocketAddress sender{};
  {
    CLockSectionGuard hold(udpLock_);
    sender = lastSender_;
  }
  if (port != nullptr) {
    *port = sockets::PortOf(sender);
  }
  if (dst != nullptr) {
    static_cast<void>(sockets::AddressToText(sender, dst, len));
  }
  return true;
}

bool CUdpPort::GetLocalAddress(char* dst, std::int32_t len, std::int32_t* port) {
  platform::SocketAddress local{};
  {
    CLockSectionGuard hold(udpLock_);
    local = localAddress_;
  }
  if (port != nullptr) {
    *port = sockets::PortOf(local);
  }
  if (dst != nullptr) {
    static_cast<void>(sockets::AddressToText(local, dst, len));
  }
  return true;
}

std::uint32_t CUdpPort::ReceiverEntry(void* param) {
  return static_cast<std::uint32_t>(static_cast<CUdpPort*>(param)->ReceiveLoop());
}

std::int32_t CUdpPort::ReceiveLoop() {
  platform::Socket* socket = nullptr;
  {
    CLockSectionGuard hold(udpLock_);
    socket = mainSocket_.get();
  }
  if (socket == nullptr) {
    return 1;
  }
  // One receive area per datagram of a batch, obtained once for the thread's whole life (a
  // batch of areas is too large for a thread's stack). Without memory for them the thread
  // receives one datagram at a time, into the port's own fallback area.
  std::unique_ptr<std::uint8_t[]> batchArea;
  std::int32_t batch = kReceiveBatch;
  try {
    batchArea = std::make_unique_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(kReceiveBatch) * kMaxDatagram);
  } catch (const std::bad_alloc&) {
    batch = 1;
  }
  sockets::ReceiveSlot slots[kReceiveBatch];
  for (std::int32_t i = 0; i < kReceiveBatch; ++i) {
    slots[i].area = batchArea != nullptr
                        ? batchArea.get() + static_cast<std::size_t>(i) * kMaxDatagram
                        : fallbackArea_.data();
    slots[i].size = kMaxDatagram;
  }
  while (IsReceiverSocket(socket)) {
    const std::int32_t received = socket->ReceiveBatch(slots, batch);
    if (received < 0) {
      const int code = platform::LastSocketError();
      Record(CErrorInfo::kSourceSocket, nullptr, 0);
      if (sockets::IsSocketGone(code)) {
        MarkSocketLost(socket);
        return 1;
      }
      // Interrupted calls are retried below this layer. A lack of buffers or memory, the
      // connection-reset class (an ICMP answer to an earlier send) and anything else pass:
      // reception goes on, after a short pause so that a failure that repeats at once cannot
      // keep a processor busy.
      platform::Thread::SleepFor(kFailurePauseMs);
      continue;
    }
    // A shut-down socket answers empty slots; the loop's check of the socket then ends it.
    DeliverBatch(slots, received);
  }
  return 1;
}

void CUdpPort::DeliverBatch(sockets::ReceiveSlot* slots, std::int32_t received) {
  Datagram datagrams[kReceiveBatch];
  const platform::SocketAddress* senders[kReceiveBatch];
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < received; ++i) {
    if (slots[i].datagramSize > kMaxDatagram) {
      // The system cut it; what was received is not the datagram, so none of it is kept.
      RecordSocketError(sockets::MessageTooLongError());
    } else if (slots[i].count > 0) {
      // An empty datagram carries nothing to deliver.
      datagrams[n] = Datagram{slots[i].area, slots[i].count};
      senders[n] = &slots[i].sender;
      ++n;
    }
  }
  if (n == 0) {
    return;
  }
  // The short road, past the staging queue, is taken only where it ends exactly as the long
  // one would: the port's own hook delivering to this port, with nothing staged from before
  // (such bytes come out joined with the next datagram).
  bool direct = false;
  {
    CLockSectionGuard hold(udpLock_);
    direct = hook_ == &DeliverStaged && hookContext_ == this && staging_.Size() == 0;
  }
  if (direct && !HasDataHandler()) {
    // The whole batch goes into the receive buffer under one lock. The last sender is the
    // batch's last one before any of its bytes can be read, as after delivering them one by
    // one.
    SetLastSender(*senders[n - 1]);
    try {
      if (AppendDatagrams(datagrams, n)) {
        return;
      }
      // A data handler was registered meanwhile: it takes the datagrams one by one.
    } catch (const std::bad_alloc&) {
      RecordSocketError(sockets::OutOfMemoryError());
      return;
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    DeliverDatagram(datagrams[i], *senders[i], direct);
  }
}

void CUdpPort::DeliverDatagram(const Datagram& datagram, const platform::SocketAddress& sender,
                               bool direct) {
  try {
    if (direct) {
      // The handler sees this datagram's sender as the last sender while it runs.
      SetLastSender(sender);
      Block block = CopyToBlock(datagram.data, datagram.count);
      if (!HandOverBlock(block, datagram.count)) {
        // The handler was unregistered meanwhile: the buffer takes the datagram.
        CPortBase::OnDataReceived(datagram.data, datagram.count);
      }
      return;
    }
    void* context = nullptr;
    const ReceiveHook hook = StageDatagram(datagram.data, datagram.count, sender, context);
    if (hook != nullptr) {
      hook(this, context);
    }
  } catch (const std::bad_alloc&) {
    // Staging or delivering this datagram needed memory that was not there: drop it and go
    // on with the next one.
    DiscardStaged();
    RecordSocketError(sockets::OutOfMemoryError());
  } catch (...) {
    if (platform::IsCancellationUnwinding()) {
      throw;  // A cancellation must unwind the thread to its end.
    }
    // The host's data handler threw. Nothing above this thread could take it.
    DiscardStaged();
    Record(CErrorInfo::kSourceText, kHandlerException,
           static_cast<std::int32_t>(sizeof(kHandlerException) - 1));
  }
}

void CUdpPort::SetLastSender(const platform::SocketAddress& sender) {
  CLockSectionGuard hold(udpLock_);
  lastSender_ = sender;
}

ReceiveHook CUdpPort::StageDatagram(const std::uint8_t* data, std::int32_t count,
                                    const platform::SocketAddress& sender, void*& context) {
  CLockSectionGuard hold(udpLock_);
  lastSender_ = sender;
  staging_.Push(data, count);
  context = hookContext_;
  return hook_;
}

bool CUdpPort::IsReceiverSocket(const platform::Socket* socket) {
  CLockSectionGuard hold(udpLock_);
  return mainSocket_.get() == socket && !socketLost_;
}

void CUdpPort::RecordSocketError(int code) {
  platform::SetLastSocketError(code);
  Record(CErrorInfo::kSourceSocket, nullptr, 0);
}

void CUdpPort::Record(std::int32_t source, const char* text, std::int32_t len) {
  // The answer is the code, which the callers read back from the record when they need it.
  static_cast<void>(errors_.SetError(source, text, len));
}

void CUdpPort::DiscardStaged() {
  CLockSectionGuard hold(udpLock_);
  staging_.Clear();
}

void CUdpPort::MarkSocketLost(platform::Socket* socket) {
  CLockSectionGuard hold(udpLock_);
  if (mainSocket_.get() == socket) {
    // The number is not ours any more: closing it could close somebody else's file.
    socket->Abandon();
    socketLost_ = true;
  }
}
