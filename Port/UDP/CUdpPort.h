// The UDP port: a CPortBase whose transport is one UDP socket bound to the receive port on
// all local interfaces, with one receiver thread.
//
// Host operations (the table of CPort): Open binds and starts the receiver thread; Close
// only clears the open flag and the receive buffer (reception goes on until the next Open or
// destruction); Send sends one datagram to the target text at the send port, or back to the
// last sender's address when the target text is empty; GetPeerAddress answers the last
// sender's address; LoadConfig reads the three settings again.
//
// The socket layer (plain members below) owns the sockets, the receiver thread and the
// staging queue. Each datagram travels: receive step (up to kReceiveBatch datagrams per
// system call) -> staging step (StageDatagram, under the UDP lock) -> delivery step (the
// receive hook, DeliverStaged, which hands everything staged to OnDataReceived), all on the
// receiver thread. When the hook is the port's own DeliverStaged into this port and nothing
// is staged, the receive loop takes the short road with the same outcome (DeliverBatch):
// without a data handler a whole batch is appended under one base lock; with one, each
// datagram's single copy is handed to the handler as its block. Without a data handler the
// port copies nothing: a batch is received straight into the receive buffer's reserved free
// space, a slot of the stream's size for each datagram (DeliverBatchInBuffer); and a handler
// gets a datagram that fills at least half of its receive block in that block itself
// (blocks of the stream's size, kHandlerAreaStep).
//
// Threads and locks:
// - The UDP lock (udpLock_) guards the sockets, both address records, the receiver thread,
//   the receive hook and its context, and every call on the staging queue. It is never held
//   across a receive, a send, a wait for the receiver thread or the call of the hook.
// - The base lock and the UDP lock are never held together, except when the host's data
//   handler (which runs under the base lock) calls Send: the UDP lock is then the inner one.
// - Send may run on several threads at once, beside Read, Close and Open. LoadConfig must
//   not overlap Send or Open; Open and Close must not overlap each other; destruction must
//   not overlap anything. Open and destruction wait for the receiver thread, and so for the
//   data handler: neither may be called from inside it.
// - The error record has no lock: only the receiver thread writes it while that thread
//   runs; the host's thread writes it only in OpenSocket, when no receiver thread runs.
#ifndef PORT_UDP_CUDPPORT_H
#define PORT_UDP_CUDPPORT_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Port/Common/CCrowdedPause.h"
#include "Port/Common/CPortBase.h"
#include "Port/Common/CReadWatch.h"
#include "Port/Kit/CLockSection.h"
#include "Port/Platform/Socket.h"
#include "Port/Platform/Thread.h"
#include "Port/UDP/CByteQueue.h"
#include "Port/UDP/CErrorInfo.h"

class CUdpPort;

// Called on the receiver thread, with no lock held, after each datagram has been staged.
using ReceiveHook = void (*)(CUdpPort* port, void* context);

// The receive hook that Open installs: takes everything staged in `port` and hands it, as
// one block, to the OnDataReceived of `context` (a CPortBase). A block that cannot be
// allocated leaves the bytes staged and raises std::bad_alloc to the receive loop.
void DeliverStaged(CUdpPort* port, void* context);

// Final: the receive loop's short road relies on OnDataReceived being the port base's own.
class CUdpPort final : public CPortBase {
 public:
  // Largest payload received; a longer datagram is dropped whole.
  static constexpr std::int32_t kMaxDatagram = 65000;
  // How long shutdown waits for the receiver thread before it waits on without limit.
  static constexpr std::int32_t kReceiverJoinMs = 30000;
  static constexpr std::int32_t kPeerTextSize = 32;

  CUdpPort(const std::string& target, std::int32_t sendPort, std::int32_t receivePort);
  ~CUdpPort() override;
  CUdpPort(const CUdpPort&) = delete;
  CUdpPort& operator=(const CUdpPort&) = delete;

  // Host operations.
  bool IsOpen() override;
  bool IsActive() override;
  bool Open() override;
  bool Close() override;
  bool Send(const std::uint8_t* data, std::int32_t count) override;
  const char* GetPeerAddress() override;
  void LoadConfig(CPortConfig* config) override;

  // Socket layer. None of these may be called on the receiver thread except SendTo,
  // GetLastSender, GetLocalAddress, StagedSize and ReadStaged.

  bool IsSocketOpen();
  // Shuts down any socket from before, then binds a new one to `port` (low 16 bits) on
  // `localAddress` (dotted quad or host name; null: all interfaces) and starts the receiver
  // thread. With `group` (dotted quad), the socket also joins that multicast group, and
  // sends leave through a second socket bound to a free port. False on failure, with the
  // reason in the error record (nothing recorded when `localAddress` does not convert).
  bool OpenSocket(std::int32_t port, const char* localAddress, const char* group);
  // Wakes the receiver thread, waits for it (on past kReceiverJoinMs, without limit: only a
  // data handler that never returns can hold it), waits for sends in progress, then closes
  // the sockets. Does nothing when the layer holds no socket and no thread.
  void ShutdownSocket();
  // Answers the bytes sent, -1 when the send failed (also for a destination text that is not
  // a dotted quad, or 0.0.0.0), 0 when nothing was sent (no data, no socket). Never writes to
  // a descriptor that is not the port's own, also when a shutdown overlaps.
  std::int32_t SendTo(const std::uint8_t* data, std::int32_t len, std::int32_t port,
                      const char* address);
  void SetHookContext(void* context);
  void SetReceiveHook(ReceiveHook hook);
  std::int32_t StagedSize();
  std::int32_t ReadStaged(std::uint8_t* dst, std::int32_t n);
  // The last sender's (or the bound) address as dotted-quad text in dst (all `len` bytes
  // zeroed first, cut to fit, terminated), and its port. Either out-argument may be null.
  bool GetLastSender(char* dst, std::int32_t len, std::int32_t* port);
  bool GetLocalAddress(char* dst, std::int32_t len, std::int32_t* port);

  // The receiver thread's body; answers 1.
  std::int32_t ReceiveLoop();

  // The last recorded error code. Requires: no receiver thread runs (before Open, or after
  // ShutdownSocket), since the record has no lock.
  std::int32_t LastErrorCode() const { return errors_.GetCode(); }
  // Whether the system drops datagrams longer than kMaxDatagram before this port sees them
  // (they then leave no record); of the socket opened last.
  bool SystemDropsOversized() {
    CLockSectionGuard hold(udpLock_);
    return systemDropsOversized_;
  }
  using CPortBase::ReaderReceived;
  // The seam that fixes who takes the socket (CReceiveGate::ForceForTest), and what is
  // buffered, for tests.
  using CPortBase::BufferedLength;
  using CPortBase::ReceiveGate;

 private:
  // Datagrams taken from the socket with one system call, at most.
  static constexpr std::int32_t kReceiveBatch = 32;
  // What the socket is asked to queue while neither the receiver thread nor a reader takes
  // (both lost their processor, say): the system's default (208 KiB on Linux, three
  // 65000-byte datagrams) lasts a paced stream 120 us, and on two processors a flood's
  // senders take the receiver's processor again and again. A deeper queue (1 MiB and more)
  // lowered Read of 65000-byte floods there. A system that allows less gives less. See
  // docs/PERFORMANCE.md, "Tuning constants".
  static constexpr std::int32_t kSocketQueueBytes = 512 << 10;
  // The most bytes of slots one batch straight into the receive buffer reserves: 32 slots up
  // to 8 KiB datagrams, 4 of 65000 B. Every reservation also holds one datagram of any size.
  static constexpr std::int32_t kIntoBufferBatchBytes = 262144;
  // From this size on, a reader in Read takes the datagrams from the socket itself while
  // the gate is free (CReceiveGate): one copy on its own thread beats the receiver thread's
  // batch and the buffer's two copies on two threads. Below it the receiver thread's batches
  // keep up with a bare receive loop (docs/PERFORMANCE.md, "Tuning constants").
  static constexpr std::int32_t kReaderTakeMin = 8192;
  // A reader receives a batch when this many datagrams of the stream's size fit into its
  // Read, one datagram straight into its destination otherwise. Measured: batches win at
  // 8 KiB (0.96 of a bare recvfrom loop against 0.79, medians), lose at 20000 B (3 a batch).
  static constexpr std::int32_t kReaderBatchMin = 4;
  // With a data handler, a batch is received into blocks of the stream's size (the largest
  // datagram of the batch before, with its zero, rounded up to this), so that each datagram
  // goes to the handler without a copy; unless such datagrams would not fill half a block
  // (under 2 KiB) or the blocks would be no smaller than the receive areas. A datagram goes
  // in the block it was received into when it fills at least half of it, in a block of its
  // own size otherwise: a host that keeps blocks then holds at most twice the bytes.
  static constexpr std::int32_t kHandlerAreaStep = 4096;

  // The longest the receiver thread watches its socket before it blocks (receiveWatch_).
  // Watching saves the wake-up of a thread blocked in a receive, 6 to 8 us measured on a
  // virtual machine, and costs the processor for the whole watch. 200 us keeps the receiver
  // awake for streams whose datagrams come less than about 100 us apart (a request-answer
  // exchange on this machine: round trips of 30 to 80 us), where the wake-up is a tenth of
  // the gap or more; against longer gaps it saves too little to be worth the processor.
  static constexpr std::int32_t kReceiveWatchMaxMicros = 200;

  static std::uint32_t ReceiverEntry(void* param);
  // The reader's own take (CPortBase::ReaderReceive), with the gate held, through a lease of
  // the main socket: as many datagrams as the last one's size says fit into `count` bytes,
  // one straight into `dest` when it fits whole, several as a batch (ReceiveBatchForReader).
  static std::int32_t ReceiveForReader(CPortBase* base, std::uint8_t* dest, std::int32_t count);
  // One datagram straight into `dest`, its size asked first unless `fitsAny` (the system
  // drops oversized datagrams and `count` holds kMaxDatagram bytes).
  std::int32_t ReceiveOneForReader(port::platform::Socket::Lease& lease, std::uint8_t* dest,
                                   std::int32_t count, bool fitsAny);
  // A batch of up to `wanted` datagrams into the gate's areas, handed to the reader
  // (CPortBase::HandToReader): what does not fit into `dest` waits in the receive buffer,
  // where the reader's next Read finds it first.
  std::int32_t ReceiveBatchForReader(port::platform::Socket::Lease& lease, std::uint8_t* dest,
                                     std::int32_t count, std::int32_t wanted);
  // Whoever received last tells the size of the stream's datagrams to the next reader:
  // whether to take from the socket, and how many at once.
  void NoteDatagramSize(std::int32_t size);

  // OpenSocket's work, after the shutdown; may raise std::bad_alloc.
  bool BindAndStart(std::int32_t port, const char* localAddress, const char* group);

  // Gives each slot of a batch its receive area: `blocks[i]`, from ::operator new with room
  // for the zero behind a datagram, renewed where a data handler took it. Answers how many
  // slots from the first have an area; without memory for any, slot 0 gets fallbackArea_.
  std::int32_t PrepareAreas(Block* blocks, port::platform::sockets::ReceiveSlot* slots);
  // One receive area: kMaxDatagram bytes and the zero behind them.
  static Block NewReceiveArea() { return NewArea(kMaxDatagram + 1); }
  static Block NewArea(std::int32_t size);
  // With a data handler: points the first `ready` slots (prepared by PrepareAreas) at
  // handlerBlocks_, each slot's own area taking what runs past its block, where the stream's
  // size calls for them (kHandlerAreaStep). Slots whose block cannot be had keep their area.
  void PrepareHandlerAreas(std::int32_t ready);
  // One take from the socket without waiting, under the gate, and its delivery: a batch
  // into the buffer's free space where the datagrams go there and are `likely` queued, else
  // into the areas. Only a likely take reserves room, so that a look that finds nothing takes
  // no lock and a port that receives nothing holds no buffer. Answers as
  // Socket::ReceiveQueued and updates slotSize_.
  std::int32_t TakeQueued(port::platform::Socket& socket, bool likely);
  // Whether a reader could take datagrams now: the system tells sizes, large datagrams, no
  // data handler, the port's own delivery.
  bool ReadersCanTake();
  // Yields the processor and tells crowded_ how long that took. True when it was slow.
  bool YieldWatching();
  // Records a failed receive. False when the socket is gone and the loop must end; otherwise
  // pauses briefly and answers true.
  bool PassFailure(port::platform::Socket* socket);
  // Delivery of one batch of received slots: the datagrams that carry something (empty ones
  // are skipped, cut ones dropped and recorded), in order, each as if it had come alone.
  // `handlerBlocks`: the blocks of PrepareHandlerAreas, where the slots were pointed at them.
  void DeliverBatch(port::platform::sockets::ReceiveSlot* slots, Block* blocks,
                    std::int32_t received, Block* handlerBlocks = nullptr);
  // Delivery of a batch received into slots of the receive buffer's reserved `room`
  // (gateSlots_), each with its area for what runs past the slot: the datagrams before the
  // first that ran on are closed up and committed, the rest are moved into their areas and
  // delivered from there (DeliverBatch); when the hook changed or a data handler came
  // meanwhile, all of them are.
  void DeliverBatchInBuffer(std::int32_t received, const CByteBuffer::Reservation& room);
  // CommitDatagrams, with a lack of memory recorded (the datagrams are gone, the room ended).
  bool CommitKept(std::int32_t bytes, std::int32_t datagrams);
  // Puts a slot's datagram whole into its area (the slot's second run) and makes the area its
  // only run. Requires: the slot's second run is its area.
  static void MoveToArea(port::platform::sockets::ReceiveSlot& slot);
  // Delivery of one datagram received into the receive buffer's reserved `room`, split where
  // the ring wraps (the room held no whole slot before the wrap): committed, or, when the
  // hook changed meanwhile, copied out and sent the long road.
  void DeliverIntoBuffer(const port::platform::sockets::ReceiveSlot& slot,
                         const CByteBuffer::Reservation& room);
  // Runs one datagram's delivery with the failure handling of the receive loop.
  template <typename Delivery>
  void Deliver(const Delivery& delivery);
  // Straight to the port base: the datagram's own receive block (`area` of `areaSize`
  // bytes, null for none) goes to the data handler when the datagram fills half of it.
  void DeliverToBase(const Datagram& datagram, const port::platform::SocketAddress& sender,
                     Block* area, std::int32_t areaSize);
  // Staged, then passed to the receive hook.
  void DeliverThroughHook(const Datagram& datagram, const port::platform::SocketAddress& sender);
  // Whether delivery may take the short road: the port's own hook delivering into this port,
  // with nothing staged from before. SetSenderIfDirect also records the sender then.
  bool IsDirect();
  bool SetSenderIfDirect(const port::platform::SocketAddress& sender);
  // Requires: udpLock_ held.
  bool IsDirectLocked();
  void SetLastSender(const port::platform::SocketAddress& sender);
  // Staging step, under the UDP lock: remembers the sender, stages the bytes and answers the
  // hook to call (null for none), with its context in `context`.
  ReceiveHook StageDatagram(const std::uint8_t* data, std::int32_t count,
                            const port::platform::SocketAddress& sender, void*& context);
  bool IsReceiverSocket(const port::platform::Socket* socket);
  void RecordSocketError(int code);
  // Records the drops of readerDrops_ and the losses of readerLosses_, as one error each.
  // Only where no receiver thread runs, or on it.
  void RecordReaderDrops();
  // errors_.SetError. It needs no memory, so a lack of memory is recorded like any error.
  void Record(std::int32_t source, const char* text, std::int32_t len);
  void DiscardStaged();
  void MarkSocketLost(port::platform::Socket* socket);

  void* hookContext_ = nullptr;
  CErrorInfo errors_;
  CLockSection udpLock_;
  CByteQueue staging_;
  std::unique_ptr<port::platform::Socket> mainSocket_;
  // Whether the system drops the main socket's datagrams longer than kMaxDatagram itself
  // (Socket::DropDatagramsLongerThan), so that none of them is ever queued.
  bool systemDropsOversized_ = false;
  // With a multicast group joined the main socket is also the leaf socket (the group is
  // joined on it), and sends leave through sendSocket_.
  bool groupJoined_ = false;
  std::unique_ptr<port::platform::Socket> sendSocket_;
  // Set by the receiver thread when the main socket's descriptor stopped being a socket of
  // ours: the layer then counts as closed although the members stay until the next shutdown.
  bool socketLost_ = false;
  port::platform::SocketAddress localAddress_{};
  port::platform::SocketAddress lastSender_{};
  ReceiveHook hook_ = nullptr;
  // How long the receiver thread watches before it blocks: 0 once datagrams stop coming, so
  // that a port with sparse or no traffic spends no processor time waiting. Used by the
  // receiver thread only.
  CReadWatch receiveWatch_{0, kReceiveWatchMaxMicros};
  // Datagrams too large for the port that a reader met in its own receive and dropped, and
  // datagrams a reader could not keep for want of memory; the receiver thread records them,
  // being the only writer of errors_.
  std::atomic<std::int32_t> readerDrops_{0};
  std::atomic<std::int32_t> readerLosses_{0};
  // The size of the last datagram received, by the receiver thread or a reader.
  std::atomic<std::int32_t> lastDatagramSize_{0};
  // The batch's receive areas: one block per slot, renewed where a data handler took it.
  // Used by whoever holds the gate, the receiver thread or a reader.
  Block gateBlocks_[kReceiveBatch];
  // The slot size of a batch into the receive buffer: the largest datagram of the batch
  // before. Used by the receiver thread only.
  std::int32_t slotSize_ = kMaxDatagram;
  port::platform::sockets::ReceiveSlot gateSlots_[kReceiveBatch] = {};
  // A data handler's receive blocks (PrepareHandlerAreas), all of handlerAreaSize_ bytes.
  // Used by the receiver thread only.
  Block handlerBlocks_[kReceiveBatch];
  std::int32_t handlerAreaSize_ = 0;
  // Pauses the watch while the receiver's processor is shared with threads that do not wait
  // (a flood's senders on few processors, say). Used by the receiver thread only.
  CCrowdedPause crowded_{std::chrono::microseconds(kReceiveWatchMaxMicros)};

  std::int32_t sendPort_;
  std::int32_t receivePort_;
  // Whether the constructor took a use of the system's socket library, which the destructor
  // gives back.
  bool libraryStarted_ = false;
  std::string target_;
  // Atomic so that IsOpen may be asked on any thread while another opens or closes.
  std::atomic<bool> open_{false};
  // The text GetPeerAddress answers. Written under udpLock_, and only when it changes: hosts
  // read it through the pointer they were given, on any thread, without a lock.
  char peerText_[kPeerTextSize] = {};
  // The receive area of a receiver thread that found no memory for its batch areas. A member
  // rather than on the thread's stack, whose size follows the host process's stack limit
  // and is also what the host's data handler runs on.
  std::array<std::uint8_t, kMaxDatagram> fallbackArea_{};

  // Guarded by udpLock_. Declared last: it is joined (in ShutdownSocket) before anything it
  // touches goes.
  std::unique_ptr<port::platform::Thread> receiver_;
};

#endif  // PORT_UDP_CUDPPORT_H
