// The receive side that every port shares: the receive buffer, the wake-up of readers, and
// the hand-off to the host's listener and data handler. A transport derives from it,
// implements the transport operations and feeds received blocks to OnDataReceived.
//
// Contract:
// - Threads: the host's threads call any operation; the transport's receiver thread calls
//   OnDataReceived, one block at a time.
// - The base lock (re-entrant) guards the receive buffer and every call into the data
//   handler. It is never held across the wait in Read, across the wake-up of a reader, or
//   across a call into the listener; nor across a reader's copy out of the buffer, which
//   readers make one at a time under a lock of their own.
// - Read blocks only when nothing is buffered and the time-out is above 0. Any block
//   delivered after Read began and before its time-out ends wakes it at once (one block
//   wakes at most one waiting reader). It answers the bytes copied, 0 on a time-out.
// - With a data handler registered, each block goes to the handler (on the receiver thread,
//   with the base lock held) as a block of at least count + 1 bytes that the handler
//   releases with ::operator delete; readers are then not woken.
// - SetSink and SetDataHandler store their pointer atomically and take no lock; each use
//   loads it once, so an object replaced meanwhile may still get the one call that had
//   loaded it. The port never releases either object.
// - Exceptions: std::bad_alloc from the receive path (growing the buffer, the handler's
//   block) and whatever the handler throws pass out of OnDataReceived, with the lock
//   released. Nothing else raises.
// - Destruction: the transport stops its receiver thread first, and no thread may remain in
//   Read.
#ifndef PORT_COMMON_CPORTBASE_H
#define PORT_COMMON_CPORTBASE_H

#include <UDP/CPort.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Port/Common/CByteBuffer.h"
#include "Port/Common/CCrowdedPause.h"
#include "Port/Common/CReadWatch.h"
#include "Port/Common/CReaderRun.h"
#include "Port/Common/CReceiveGate.h"
#include "Port/Platform/PulsedEvent.h"
#include "Port/Platform/RecursiveMutex.h"

class CPortBase : public CPort {
 public:
  // "清除数据接收缓冲区" (the receive buffer is being cleared) in GBK, spelt as bytes so that
  // the encoding of this file cannot change it.
  static constexpr std::string_view kClearReceiveBufferMessage{
      "\xC7\xE5\xB3\xFD\xCA\xFD\xBE\xDD\xBD\xD3\xCA\xD5\xBB\xBA\xB3\xE5\xC7\xF8", 18};
  static constexpr std::int32_t kInitialBufferSize = 64;

  CPortBase();
  ~CPortBase() override;
  CPortBase(const CPortBase&) = delete;
  CPortBase& operator=(const CPortBase&) = delete;

  // Tells the listener first (through NotifyMessage), then empties the receive buffer, so a
  // listener that reads from within OnMessage still finds the old bytes.
  void ClearReceiveBuffer() override;
  std::int32_t Read(std::uint8_t* dest, std::int32_t count, std::int32_t timeoutMs) override;
  void SetSink(CPortSink* sink) override;
  // The empty text, shared by all ports that keep this default.
  const char* GetPeerAddress() override;
  void SetDataHandler(CPortDataHandler* handler) override;
  // Does nothing and does not call `config`.
  void LoadConfig(CPortConfig* config) override;
  bool ReservedA(std::int32_t value) override;
  bool ReservedB(std::int32_t a, std::int32_t b) override;

  // The operations a port adds to the table, in this order after CPort's.
  // Takes one received block; the bytes stay the caller's. A count below 1 is ignored.
  virtual void OnDataReceived(const std::uint8_t* data, std::int32_t count);
  // Forward their arguments unchanged to the listener, if one is set, on the calling thread.
  virtual void NotifyValue(std::int32_t value);
  virtual void NotifyMessage(const std::string& text);
  virtual void NotifyValues(std::int32_t a, std::int32_t b, std::int32_t c);
  virtual void NotifySignalA();
  virtual void NotifySignalB();

 protected:
  // One received datagram, as the transport's receive loop holds it.
  struct Datagram {
    const std::uint8_t* data;
    std::int32_t count;
  };

  // Internal entries of the receive path, outside the operation table. Each has the effect
  // of one OnDataReceived per datagram, with fewer copies, locks and wake-ups.
  //
  // Without a data handler: appends the `n` datagrams (each count >= 1) to the receive
  // buffer under one lock, then wakes one waiting reader per datagram, and answers true.
  // A datagram that finds no memory is dropped alone; std::bad_alloc then follows once the
  // others are in and their readers woken. With a handler registered it does nothing and
  // answers false.
  bool AppendDatagrams(const Datagram* datagrams, std::int32_t n);
  // A batch that a reader took from the transport itself, with the buffer empty: up to
  // `count` bytes of it go into `dest`, in order, and the rest to the receive buffer (whether
  // or not a data handler is registered: the datagrams are the readers' from the receive on),
  // as if the batch had been appended and the reader had taken `count` bytes. Answers the
  // bytes put into `dest`; `lost` tells whether a datagram of the rest found no memory and
  // was dropped.
  std::int32_t HandToReader(const Datagram* datagrams, std::int32_t n, std::uint8_t* dest,
                            std::int32_t count, bool& lost);
  // Receiving straight into the receive buffer, for one datagram at a time: the transport
  // reserves room behind the buffered bytes, receives into it with no lock held (readers and
  // ClearReceiveBuffer go on meanwhile), and commits what came.
  //
  // ReserveReceive answers room for a datagram of up to `count` bytes, or false (nothing
  // reserved) with a data handler registered, when the room would need the oldest bytes
  // dropped, or when growing the buffer found no memory: the transport then takes the
  // ordinary road, which drops and reports as it always did. Only the receiver thread
  // reserves, and one room at a time.
  bool ReserveReceive(std::int32_t count, CByteBuffer::Reservation& room);
  // Ends the reservation. A `count` of 1 or more delivers that many bytes of the room as one
  // OnDataReceived would: appended, with one reader woken; or, when a data handler was
  // registered since the reservation, handed to it as a block of its own and not appended.
  // std::bad_alloc as OnDataReceived raises it, with the reservation ended.
  void CommitReceive(std::int32_t count);
  // Ends the reservation with `datagrams` datagrams of `bytes` bytes together written back to
  // back from the room's front: appended, with one reader woken per datagram. False, with
  // the reservation still open, when a data handler was registered since: the datagrams are
  // its, one by one, and the transport ends the reservation with CommitReceive(0).
  // std::bad_alloc as CommitReceive raises it.
  bool CommitDatagrams(std::int32_t bytes, std::int32_t datagrams);
  // A delivery block from ::operator new, released with ::operator delete unless a handler
  // took it.
  struct BlockRelease {
    void operator()(std::uint8_t* block) const { ::operator delete(block); }
  };
  using Block = std::unique_ptr<std::uint8_t, BlockRelease>;
  // A fresh block of `count` + 1 bytes: a copy of `data` followed by a zero, the form the
  // data handler receives. std::bad_alloc when there is no memory for it.
  static Block CopyToBlock(const std::uint8_t* data, std::int32_t count);
  // The same for bytes in up to two runs: `count` bytes from `room`, its first run first.
  static Block CopyToBlock(const CByteBuffer::Reservation& room, std::int32_t count);

  // With a data handler registered: hands it `block` (`count` >= 1 data bytes and a zero,
  // from ::operator new of at least count + 1 bytes) under the base lock, without a further copy,
  // and answers true; `block` is empty then, and the bytes are the handler's, also when the handler
  // throws. Without a handler it answers false and `block` stays as it was.
  bool HandOverBlock(Block& block, std::int32_t count);
  // Whether a data handler is registered at this moment.
  bool HasDataHandler() const;

  // A reader's own take from the transport (CReceiveGate), for Read without a data handler:
  // called with the gate held and the receive buffer empty, it takes what is queued without
  // waiting, when that pays, and puts up to `count` bytes of it into `dest`, touching no
  // byte of `dest` beyond what it answers; the rest of a batch goes to the receive buffer
  // (HandToReader). Answers the bytes put into `dest`; 0 when it took nothing for the
  // reader (nothing queued, not worth it, or dropped); -1 when the socket is the receiver
  // thread's at once: the receive failed, which that thread then meets and records itself,
  // or the datagram queued first does not fit. It never calls the receive hook, a
  // handler or the error record. Set once, before the port is opened.
  using ReaderReceive = std::int32_t (*)(CPortBase* port, std::uint8_t* dest, std::int32_t count);
  void SetReaderReceive(ReaderReceive receive) { readerReceive_ = receive; }
  // The gate between the receiver thread and readers that take datagrams themselves.
  CReceiveGate& ReceiveGate() { return gate_; }

  // What the receive buffer holds, as last published: a hint, read without the lock.
  std::int32_t BufferedHint() const { return buffered_.load(std::memory_order_relaxed); }
  // What the receive buffer holds and the size of its block, read under the base lock.
  std::int32_t BufferedLength();
  std::int32_t BufferedCapacity();
  // How many readers are asleep in Read at this moment (tests and diagnostics).
  std::int32_t BlockedReaders();
  // How many readers inside Read would take the next wake-up, asleep or not yet.
  std::int32_t QueuedReaders();
  // How many times readers took datagrams from the transport themselves so far.
  std::int64_t ReaderReceived() const { return readerReceived_.load(std::memory_order_relaxed); }

 private:
  // Watch yields its processor between looks, which lets a thread that shares it run at
  // once. Beside busy threads, though, a yield gives the processor away for a time slice
  // (some milliseconds): after a yield that took longer than kSlowYieldMicros (crowded_) the
  // watch spins on the processor for a while instead, yielding once per kWatchYieldMicros.
  // LoopbackThroughput on two processors, Read of 65000 B: 0.64 of a bare loop with a yield
  // per look, 1.3 to 1.5 spinning; PingPongLatency's p99 on two processors, though, doubled
  // when it spun on an idle machine. See docs/PERFORMANCE.md, "Tuning constants".
  static constexpr std::int64_t kWatchYieldMicros = 100;
  static constexpr std::int64_t kSlowYieldMicros = 200;
  // While the receiver stands aside, Watch looks at the socket itself at most once per this
  // span: each look holds the gate for a system call, and a reader that loses its processor
  // while it holds the gate keeps the receiver off the socket (CReceiveGate). Looking at
  // every turn of the loop, the watch held it nearly all the time.
  static constexpr std::int64_t kWatchLookMicros = 10;
  // Beside a busy thread a reader takes the socket only this long into a run on its
  // processor (readerRun_): a time slice there lasts some milliseconds. ReaderUnderLoad,
  // 64 KiB area: 0.3 to 0.8 % of a paced stream lost with it, 1.0 to 4.3 % without. See
  // docs/PERFORMANCE.md, "Tuning constants".
  static constexpr std::int64_t kFreshRunMicros = 1000;

  // Read's own take from the socket, through the gate: the bytes already buffered when there
  // are any (they came first), else what readerReceive_ takes. Answers -1 when the gate is
  // held, the road closed, or nothing was taken; Read then takes the ordinary road.
  std::int32_t ReadFromSocket(std::uint8_t* dest, std::int32_t count);
  // AppendDatagrams without its look at the data handler.
  void AppendToBuffer(const Datagram* datagrams, std::int32_t n);
  // Takes up to `count` buffered bytes: one reader at a time (takeLock_), the copy with no
  // base lock held (CByteBuffer::BeginTake).
  std::int32_t TakeBuffered(std::uint8_t* dest, std::int32_t count);
  // Watches buffered_ until `end`, so that a reader catches data about to arrive without
  // going to sleep; while the receiver thread stands aside for readers it also looks at the
  // socket (ReadFromSocket), and answers what it took there in `taken`. Answers 0 when bytes
  // were buffered at once, the microseconds from `begin` until they came (at least 1), or -1
  // when none came or the socket gave some (`taken` > 0).
  std::int64_t Watch(std::uint8_t* dest, std::int32_t count,
                     std::chrono::steady_clock::time_point begin,
                     std::chrono::steady_clock::time_point end, std::int32_t& taken);
  static std::int64_t MicrosSince(std::chrono::steady_clock::time_point begin);
  // Commits the open reservation's first `bytes` bytes into the buffer and wakes a reader per
  // datagram among them. Takes lock_.
  void CommitToBuffer(std::int32_t bytes, std::int32_t datagrams);
  // Requires: lock_ held.
  void PublishLength() { buffered_.store(receiveBuffer_.GetLength(), std::memory_order_relaxed); }

  // lock_ held for a call into the data handler, noting the thread that holds it: a Read
  // from inside the handler then does not queue for the take lock (TakeBuffered), which
  // could wait for a reader that waits for lock_.
  class HandlerLock {
   public:
    explicit HandlerLock(CPortBase& port);
    ~HandlerLock();
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;

   private:
    CPortBase& port_;
  };

  port::platform::RecursiveMutex lock_;
  // The thread inside the data handler (CurrentThreadToken), 0 for none; and how deep,
  // guarded by lock_.
  std::atomic<std::uint64_t> handlerThread_{0};
  std::int32_t handlerDepth_ = 0;
  // Held by a reader for its take from the receive buffer, its copy included; taken before
  // lock_, never under it.
  port::platform::RecursiveMutex takeLock_;
  // Guarded by lock_; the bytes of an open take are the take's until it ends.
  CByteBuffer receiveBuffer_;
  // The room that ReserveReceive handed out, until CommitReceive. Guarded by lock_.
  CByteBuffer::Reservation reservation_;
  // The receive buffer's length, stored under lock_ after each change and read without it,
  // so that a reader can watch for data without taking the lock the receiver needs. Only a
  // hint: Read decides by what it takes under the lock (an append that failed part-way may
  // leave it stale until the next change).
  std::atomic<std::int32_t> buffered_{0};
  // Pulsed after each block appended to receiveBuffer_, with lock_ released.
  port::platform::PulsedEvent dataEvent_;
  // How long Read watches before it sleeps, 50 us to 1 ms: a reader waiting with nothing
  // coming watches 50 us per Read after a few time-outs.
  CReadWatch readWatch_{50, 1000};
  // Whether readers' yields give the processor away for long (Watch).
  CCrowdedPause crowded_{std::chrono::microseconds(kSlowYieldMicros)};
  // When the readers' current run on their processor began (ReadFromSocket).
  CReaderRun readerRun_;
  CReceiveGate gate_;
  ReaderReceive readerReceive_ = nullptr;
  std::atomic<std::int64_t> readerReceived_{0};
  std::atomic<CPortSink*> sink_{nullptr};
  std::atomic<CPortDataHandler*> handler_{nullptr};
};

#endif  // PORT_COMMON_CPORTBASE_H
