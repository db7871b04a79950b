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
#include <algorithm>
#include <chrono>
#include <cstring> /* memcpy(), memmove() */
#include <exception>
#include <memory>
#include <new>
#include <thread>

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
  if (!main->Open()) {
    Record(CErrorInfo::kSourceSocket, nullptr, 0);
    return false;
  }
  // Before the bind, so that no datagram is queued without it. Where the system drops the
  // oversized datagrams, every one a reader meets fits a destination of kMaxDatagram bytes,
  // and the reader need not ask its size first (ReceiveOneForReader). Such datagrams are
  // dropped whole either way; only where they reach the port does the record tell of them.
  const bool dropsOversized = main->DropDatagramsLongerThan(kMaxDatagram);
  if (!main->Bind(sockets::MakeAddress(bindAddress, port))) {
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

  // Best effort: the system's default queue still receives.
  static_cast<void>(main->SetReceiveQueueSize(kSocketQueueBytes));
  platform::SocketAddress bound{};
  static_cast<void>(main->BoundAddress(bound));  // An unread address stays all zero.

  auto receiver = std::make_unique<platform::Thread>();
  {
    CLockSectionGuard hold(udpLock_);
    staging_.Clear();
    mainSocket_ = std::move(main);
    systemDropsOversized_ = dropsOversized;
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
  // A drop by a reader after the receiver thread's last look is recorded here, with no
  // receiver thread left to write the record.
  RecordReaderDrops();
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
  // Under the gate too: a reader that holds it has checked the delivery (ReceiveForReader).
  const auto gate = ReceiveGate().Hold();
  CLockSectionGuard hold(udpLock_);
  hookContext_ = context;
}

void CUdpPort::SetReceiveHook(ReceiveHook hook) {
  const auto gate = ReceiveGate().Hold();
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
  auto* const port = static_cast<CUdpPort*>(param);
  const std::int32_t code = port->ReceiveLoop();
  // The areas are nobody's until the next thread; a reader may still hold the gate.
  const auto gate = port->ReceiveGate().Hold();
  for (Block& block : port->gateBlocks_) {
    block.reset();
  }
  for (Block& block : port->handlerBlocks_) {
    block.reset();
  }
  return static_cast<std::uint32_t>(code);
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
  using Clock = std::chrono::steady_clock;
  // Since the first look that found nothing: watching (looks between yields, up to
  // receiveWatch_'s length), then blocked in the wait for the socket.
  enum class Idle { kNo, kWatching, kBlocked } idle = Idle::kNo;
  Clock::time_point idleSince{};
  Clock::time_point watchEnd{};
  // Whether datagrams are likely queued: the last take found some, or the socket was just
  // reported readable, or a reader had it meanwhile.
  bool likely = false;
  while (IsReceiverSocket(socket)) {
    RecordReaderDrops();
    // A reader that keeps taking is left the socket (CReceiveGate).
    const std::int64_t aside = ReceiveGate().ReceiverAsideMicros(BufferedHint());
    if (aside > 0 && ReadersCanTake()) {
      ReceiveGate().Nap(aside);
      idle = Idle::kNo;
      likely = true;
      continue;
    }
    const std::int32_t received = TakeQueued(*socket, likely);
    likely = received > 0;
    if (received < 0) {
      idle = Idle::kNo;
      if (!PassFailure(socket)) {
        return 1;
      }
      continue;
    }
    const auto now = Clock::now();
    if (received > 0) {
      // Datagrams queued before the watch began say nothing about the gap between them.
      const auto waited =
          std::chrono::duration_cast<std::chrono::microseconds>(now - idleSince).count();
      if (idle == Idle::kWatching) {
        receiveWatch_.Caught(waited);
      } else if (idle == Idle::kBlocked) {
        receiveWatch_.Woken(waited);
      }
      idle = Idle::kNo;
      continue;
    }
    if (idle == Idle::kNo) {
      idle = Idle::kWatching;
      idleSince = now;
      watchEnd = now + std::chrono::microseconds(crowded_.Paused(now) ? 0 : receiveWatch_.Micros());
    }
    if (idle == Idle::kWatching && now < watchEnd && !YieldWatching()) {
      continue;
    }
    // The wait holds no gate, so a reader may take what wakes this thread.
    idle = Idle::kBlocked;
    ReceiveGate().ReceiverWaits(true);
    const bool readable = socket->WaitReadable();
    ReceiveGate().ReceiverWaits(false);
    if (!readable && !PassFailure(socket)) {
      return 1;
    }
    likely = true;
  }
  return 1;
}

std::int32_t CUdpPort::TakeQueued(platform::Socket& socket, bool likely) {
  const auto gate = ReceiveGate().Hold();
  const std::int32_t ready = PrepareAreas(gateBlocks_, gateSlots_);
  // As many slots of the stream's size as a batch holds, and room for one datagram of any
  // size whatever the slots, so that a room split where the ring wraps still takes one.
  const std::int32_t slots = std::min(ready, std::max(kIntoBufferBatchBytes / slotSize_, 1));
  CByteBuffer::Reservation room;
  const bool intoBuffer = likely && !HasDataHandler() && IsDirect() &&
                          ReserveReceive(std::max(slots * slotSize_, kMaxDatagram), room);
  sockets::ReceiveSlot single = {};
  std::int32_t wanted = ready;
  if (intoBuffer) {
    wanted = std::min(slots, room.firstSize / slotSize_);
    if (wanted == 0) {
      single.area = room.first;
      single.size = room.firstSize;
      single.more = room.second;
      single.moreSize = room.secondSize;
      wanted = 1;
    } else {
      // Each slot's datagram lands in the buffer; a larger one runs on into its own area,
      // which also takes the whole datagram where it must go the areas' road.
      for (std::int32_t i = 0; i < wanted; ++i) {
        sockets::ReceiveSlot& slot = gateSlots_[i];
        slot.more = slot.area;
        slot.moreSize = kMaxDatagram - slotSize_;
        slot.area = room.first + static_cast<std::ptrdiff_t>(i) * slotSize_;
        slot.size = slotSize_;
      }
    }
  }
  const bool toHandler = !intoBuffer && HasDataHandler();
  if (toHandler) {
    PrepareHandlerAreas(ready);
  }
  sockets::ReceiveSlot* const receiving = single.area != nullptr ? &single : gateSlots_;
  const auto asked = CReceiveGate::Clock::now();
  const std::int32_t received = socket.ReceiveQueued(receiving, wanted);
  ReceiveGate().ReceiverReceived(asked, CReceiveGate::Clock::now());
  if (received <= 0) {
    if (intoBuffer) {
      CommitReceive(0);
    }
    return received;
  }
  std::int32_t largest = 1;
  for (std::int32_t i = 0; i < received; ++i) {
    largest = std::max(largest, std::min(receiving[i].datagramSize, kMaxDatagram));
  }
  slotSize_ = largest;
  NoteDatagramSize(receiving[received - 1].datagramSize);
  // A shut-down socket answers empty slots; the loop's check of the socket then ends it.
  if (receiving == &single) {
    DeliverIntoBuffer(single, room);
  } else if (intoBuffer) {
    DeliverBatchInBuffer(received, room);
  } else {
    DeliverBatch(gateSlots_, gateBlocks_, received, toHandler ? handlerBlocks_ : nullptr);
  }
  return received;
}

bool CUdpPort::ReadersCanTake() {
  // Small datagrams are the receiver thread's (kReaderTakeMin): standing aside for a reader
  // would only delay them.
  if (!sockets::PeeksDatagramSize() || HasDataHandler() ||
      (lastDatagramSize_.load(std::memory_order_relaxed) < kReaderTakeMin &&
       ReceiveGate().GetPolicy() != CReceiveGate::Policy::kReaders)) {
    return false;
  }
  CLockSectionGuard hold(udpLock_);
  return IsDirectLocked();
}

void CUdpPort::NoteDatagramSize(std::int32_t size) {
  if (lastDatagramSize_.load(std::memory_order_relaxed) != size) {
    lastDatagramSize_.store(size, std::memory_order_relaxed);
  }
}

std::int32_t CUdpPort::ReceiveForReader(CPortBase* base, std::uint8_t* dest, std::int32_t count) {
  auto* const port = static_cast<CUdpPort*>(base);
  // The size of the last datagram received tells the stream's: small ones are left to the
  // receiver thread, whose batches and buffer keep up with a bare receive loop.
  // A Read too small for the stream's datagrams leaves them to the buffer too.
  const std::int32_t size = std::max(port->lastDatagramSize_.load(std::memory_order_relaxed), 1);
  if ((size < kReaderTakeMin || size > count) &&
      port->ReceiveGate().GetPolicy() != CReceiveGate::Policy::kReaders) {
    return 0;
  }
  platform::Socket::Lease lease;
  bool fitsAny = false;
  {
    CLockSectionGuard hold(port->udpLock_);
    // The hook cannot change while the gate is held (SetReceiveHook takes it), so a port
    // that delivers to itself now does so until the datagrams are the reader's.
    if (port->mainSocket_ == nullptr || port->socketLost_ || !port->IsDirectLocked()) {
      return 0;
    }
    lease = platform::Socket::Lease(*port->mainSocket_);
    fitsAny = port->systemDropsOversized_ && count >= kMaxDatagram;
  }
  // For small datagrams a system call each costs more than a copy out of a batch's areas,
  // which the reader's own cache still holds; for large ones the copy costs more.
  const std::int32_t wanted = std::min(count / size, kReceiveBatch);
  return wanted >= kReaderBatchMin ? port->ReceiveBatchForReader(lease, dest, count, wanted)
                                   : port->ReceiveOneForReader(lease, dest, count, fitsAny);
}

std::int32_t CUdpPort::ReceiveOneForReader(platform::Socket::Lease& lease, std::uint8_t* dest,
                                           std::int32_t count, bool fitsAny) {
  // The size first, so that only a datagram that fits whole is received into the host's
  // destination, and nothing of one that does not; unless any datagram queued fits.
  const std::int32_t size = fitsAny ? kMaxDatagram : lease.QueuedDatagramSize();
  if (size == sockets::kNothingQueued) {
    return 0;
  }
  if (size < 0) {
    return -1;
  }
  if (size > count && size <= kMaxDatagram) {
    // Left to the buffer, from which Reads take it in parts of their count.
    return -1;
  }
  sockets::ReceiveSlot slot = {};
  slot.area = dest;
  // Empty and oversized datagrams are taken with no room: nothing of them reaches `dest`.
  slot.size = size <= kMaxDatagram ? size : 0;
  const std::int32_t received = lease.ReceiveQueued(&slot, 1);
  if (received < 1) {
    return received < 0 ? -1 : 0;
  }
  if (slot.datagramSize > kMaxDatagram) {
    readerDrops_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Empty datagrams carry nothing, and a shut-down socket answers like one.
  if (slot.count < 1) {
    return 0;
  }
  NoteDatagramSize(slot.count);
  // The sender is the last sender before the bytes are the host's.
  SetLastSender(slot.sender);
  return slot.count;
}

std::int32_t CUdpPort::ReceiveBatchForReader(platform::Socket::Lease& lease, std::uint8_t* dest,
                                             std::int32_t count, std::int32_t wanted) {
  const std::int32_t ready = std::min(PrepareAreas(gateBlocks_, gateSlots_), wanted);
  const std::int32_t received = lease.ReceiveQueued(gateSlots_, ready);
  if (received < 1) {
    return received < 0 ? -1 : 0;
  }
  // The datagrams that carry something, in order; oversized ones are dropped whole.
  Datagram datagrams[kReceiveBatch];
  const platform::SocketAddress* last = nullptr;
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < received; ++i) {
    const sockets::ReceiveSlot& slot = gateSlots_[i];
    if (slot.datagramSize > kMaxDatagram) {
      readerDrops_.fetch_add(1, std::memory_order_relaxed);
    } else if (slot.count > 0) {
      datagrams[n] = Datagram{slot.area, slot.count};
      last = &slot.sender;
      ++n;
    }
  }
  if (n == 0) {
    return 0;
  }
  NoteDatagramSize(datagrams[n - 1].count);
  // As for a batch the receiver thread delivers: the batch's last sender is the last sender
  // before any of its bytes are the host's.
  SetLastSender(*last);
  bool lost = false;
  const std::int32_t copied = HandToReader(datagrams, n, dest, count, lost);
  if (lost) {
    readerLosses_.fetch_add(1, std::memory_order_relaxed);
  }
  return copied;
}

std::int32_t CUdpPort::PrepareAreas(Block* blocks, sockets::ReceiveSlot* slots) {
  std::int32_t ready = 0;
  try {
    for (; ready < kReceiveBatch; ++ready) {
      if (blocks[ready] == nullptr) {
        blocks[ready] = NewReceiveArea();
      }
      slots[ready].area = blocks[ready].get();
      slots[ready].size = kMaxDatagram;
      slots[ready].more = nullptr;
      slots[ready].moreSize = 0;
    }
  } catch (const std::bad_alloc&) {
    // The slots that have a block take this batch; without any, the port's own area takes
    // one datagram.
    if (ready == 0) {
      slots[0].area = fallbackArea_.data();
      slots[0].size = kMaxDatagram;
      slots[0].more = nullptr;
      slots[0].moreSize = 0;
      ready = 1;
    }
  }
  return ready;
}

void CUdpPort::PrepareHandlerAreas(std::int32_t ready) {
  const std::int32_t size =
      (slotSize_ + kHandlerAreaStep) / kHandlerAreaStep * kHandlerAreaStep;  // the zero too
  if (slotSize_ < size / 2 || size > kMaxDatagram) {
    // Datagrams of the stream's size would not fill half a block and are copied anyway (a
    // second run per slot only costs the receive), or the receive areas are no larger and
    // go to the handler themselves.
    return;
  }
  if (size != handlerAreaSize_) {
    for (Block& block : handlerBlocks_) {
      block.reset();
    }
    handlerAreaSize_ = size;
  }
  try {
    for (std::int32_t i = 0; i < ready; ++i) {
      if (handlerBlocks_[i] == nullptr) {
        handlerBlocks_[i] = NewArea(size);
      }
      sockets::ReceiveSlot& slot = gateSlots_[i];
      slot.more = slot.area;
      slot.moreSize = kMaxDatagram - (size - 1);
      slot.area = handlerBlocks_[i].get();
      slot.size = size - 1;
    }
  } catch (const std::bad_alloc&) {
    // The slots from here on receive into their own areas, as without a handler's blocks.
  }
}

bool CUdpPort::YieldWatching() {
  const auto yielded = std::chrono::steady_clock::now();
  std::this_thread::yield();
  return crowded_.Yielded(yielded, std::chrono::steady_clock::now());
}

bool CUdpPort::PassFailure(platform::Socket* socket) {
  const int code = platform::LastSocketError();
  Record(CErrorInfo::kSourceSocket, nullptr, 0);
  if (sockets::IsSocketGone(code)) {
    MarkSocketLost(socket);
    return false;
  }
  // Interrupted calls are retried below this layer. A lack of buffers or memory, the
  // connection-reset class (an ICMP answer to an earlier send) and anything else pass:
  // reception goes on, after a short pause so that a failure that repeats at once cannot
  // keep a processor busy.
  platform::Thread::SleepFor(kFailurePauseMs);
  return true;
}

void CUdpPort::DeliverBatch(sockets::ReceiveSlot* slots, Block* blocks, std::int32_t received,
                            Block* handlerBlocks) {
  Datagram datagrams[kReceiveBatch];
  const platform::SocketAddress* senders[kReceiveBatch];
  Block* areas[kReceiveBatch];
  std::int32_t areaSizes[kReceiveBatch];
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < received; ++i) {
    sockets::ReceiveSlot& slot = slots[i];
    if (slot.datagramSize > kMaxDatagram) {
      // The system cut it; what was received is not the datagram, so none of it is kept.
      RecordSocketError(sockets::MessageTooLongError());
    } else if (slot.count > 0) {
      // An empty datagram carries nothing to deliver.
      if (slot.more != nullptr && slot.count > slot.size) {
        // Larger than its handler's block: whole in its own area.
        MoveToArea(slot);
      }
      areas[n] = nullptr;
      areaSizes[n] = 0;
      if (slot.area == blocks[i].get()) {
        areas[n] = &blocks[i];
        areaSizes[n] = kMaxDatagram + 1;
      } else if (handlerBlocks != nullptr && slot.area == handlerBlocks[i].get()) {
        areas[n] = &handlerBlocks[i];
        areaSizes[n] = handlerAreaSize_;
      }
      datagrams[n] = Datagram{slot.area, slot.count};
      senders[n] = &slot.sender;
      ++n;
    }
  }
  if (n == 0) {
    return;
  }
  // The short road, past the staging queue, is taken only where it ends exactly as the long
  // one would: the port's own hook delivering to this port, with nothing staged from before
  // (such bytes come out joined with the next datagram).
  const bool direct = IsDirect();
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
    Deliver([&] {
      if (direct) {
        DeliverToBase(datagrams[i], *senders[i], areas[i], areaSizes[i]);
      } else {
        DeliverThroughHook(datagrams[i], *senders[i]);
      }
    });
  }
}

void CUdpPort::DeliverIntoBuffer(const sockets::ReceiveSlot& slot,
                                 const CByteBuffer::Reservation& room) {
  if (slot.datagramSize > kMaxDatagram) {
    CommitReceive(0);
    RecordSocketError(sockets::MessageTooLongError());
    return;
  }
  if (slot.count < 1) {
    CommitReceive(0);
    return;
  }
  // The readers see this datagram's sender as the last sender before its bytes.
  if (SetSenderIfDirect(slot.sender)) {
    Deliver([&] { CommitReceive(slot.count); });
    return;
  }
  // The hook changed while the datagram came: it takes the long road, from a copy, and the
  // room goes back first so that nothing delivered meanwhile meets it.
  Block copy;
  Deliver([&] { copy = CopyToBlock(room, slot.count); });
  CommitReceive(0);
  if (copy != nullptr) {
    Deliver([&] { DeliverThroughHook(Datagram{copy.get(), slot.count}, slot.sender); });
  }
}

void CUdpPort::DeliverBatchInBuffer(std::int32_t received, const CByteBuffer::Reservation& room) {
  // The datagrams that stayed in their slots close up at the front of the room, in order; from
  // the first that ran on into its area, the rest of the batch goes the areas' road.
  std::int32_t keptSlots[kReceiveBatch];
  std::int32_t n = 0;
  std::int32_t bytes = 0;
  std::int32_t i = 0;
  for (; i < received; ++i) {
    sockets::ReceiveSlot& slot = gateSlots_[i];
    if (slot.datagramSize > kMaxDatagram) {
      // The system cut it; what was received is not the datagram, so none of it is kept. Left
      // empty, so that the areas' road skips it too.
      RecordSocketError(sockets::MessageTooLongError());
      slot.count = 0;
      slot.datagramSize = 0;
      continue;
    }
    if (slot.count > slot.size) {
      break;
    }
    if (slot.count == 0) {
      continue;
    }
    std::uint8_t* const at = room.first + bytes;
    if (slot.area != at) {
      std::memmove(at, slot.area, static_cast<std::size_t>(slot.count));
      slot.area = at;
    }
    keptSlots[n++] = i;
    bytes += slot.count;
  }
  for (std::int32_t rest = i; rest < received; ++rest) {
    MoveToArea(gateSlots_[rest]);
  }
  std::int32_t first = i;
  if (n == 0) {
    CommitReceive(0);
  } else if (!SetSenderIfDirect(gateSlots_[keptSlots[n - 1]].sender) || !CommitKept(bytes, n)) {
    // The hook changed or a data handler came since the room was reserved: the kept datagrams
    // go the areas' road too, each moved into its own area before the room goes.
    for (std::int32_t k = 0; k < n; ++k) {
      MoveToArea(gateSlots_[keptSlots[k]]);
    }
    CommitReceive(0);
    first = 0;
  }
  if (first < received) {
    DeliverBatch(gateSlots_ + first, gateBlocks_ + first, received - first);
  }
}

bool CUdpPort::CommitKept(std::int32_t bytes, std::int32_t datagrams) {
  try {
    return CommitDatagrams(bytes, datagrams);
  } catch (const std::bad_alloc&) {
    RecordSocketError(sockets::OutOfMemoryError());
    return true;
  }
}

void CUdpPort::MoveToArea(sockets::ReceiveSlot& slot) {
  // The datagram's head is in its slot of the room, the rest at the front of its area: the
  // rest moves up behind where the head goes.
  std::uint8_t* const area = slot.more;
  const std::int32_t head = std::min(slot.count, slot.size);
  std::memmove(area + head, area, static_cast<std::size_t>(slot.count - head));
  std::memcpy(area, slot.area, static_cast<std::size_t>(head));
  slot.area = area;
  slot.size = kMaxDatagram;
  slot.more = nullptr;
  slot.moreSize = 0;
}

template <typename Delivery>
void CUdpPort::Deliver(const Delivery& delivery) {
  try {
    delivery();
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

void CUdpPort::DeliverToBase(const Datagram& datagram, const platform::SocketAddress& sender,
                             Block* area, std::int32_t areaSize) {
  // The handler sees this datagram's sender as the last sender while it runs.
  SetLastSender(sender);
  // A datagram that fills half its receive block is handed over in it, a smaller one in a
  // block of its own size: a host that keeps blocks then holds at most twice the bytes.
  Block block;
  if (area != nullptr && datagram.count >= areaSize / 2) {
    // The slot's next block is taken before the host can release this one, so that the
    // release feeds a later replacement: released first, a batch of blocks would go back to
    // the system together and every new one would come back as fresh pages, each a fault.
    Block replacement = NewArea(areaSize);
    block = std::move(*area);
    *area = std::move(replacement);
    block.get()[datagram.count] = 0;
  } else {
    block = CopyToBlock(datagram.data, datagram.count);
  }
  if (!HandOverBlock(block, datagram.count)) {
    // The handler was unregistered meanwhile: the buffer takes the datagram.
    CPortBase::OnDataReceived(datagram.data, datagram.count);
  }
}

CUdpPort::Block CUdpPort::NewArea(std::int32_t size) {
  return Block(static_cast<std::uint8_t*>(::operator new(static_cast<std::size_t>(size))));
}

void CUdpPort::DeliverThroughHook(const Datagram& datagram, const platform::SocketAddress& sender) {
  void* context = nullptr;
  const ReceiveHook hook = StageDatagram(datagram.data, datagram.count, sender, context);
  if (hook != nullptr) {
    hook(this, context);
  }
}

bool CUdpPort::IsDirect() {
  CLockSectionGuard hold(udpLock_);
  return IsDirectLocked();
}

bool CUdpPort::SetSenderIfDirect(const platform::SocketAddress& sender) {
  CLockSectionGuard hold(udpLock_);
  if (!IsDirectLocked()) {
    return false;
  }
  lastSender_ = sender;
  return true;
}

bool CUdpPort::IsDirectLocked() {
  return hook_ == &DeliverStaged && hookContext_ == this && staging_.Size() == 0;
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

void CUdpPort::RecordReaderDrops() {
  // Plain looks first: this runs before every receive, and drops are rare.
  if (readerDrops_.load(std::memory_order_relaxed) > 0 &&
      readerDrops_.exchange(0, std::memory_order_relaxed) > 0) {
    RecordSocketError(sockets::MessageTooLongError());
  }
  if (readerLosses_.load(std::memory_order_relaxed) > 0 &&
      readerLosses_.exchange(0, std::memory_order_relaxed) > 0) {
    RecordSocketError(sockets::OutOfMemoryError());
  }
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
