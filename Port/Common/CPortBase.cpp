#include "Port/Common/CPortBase.h"

#include <UDP/CPortDataHandler.h>
#include <UDP/CPortSink.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "Port/Platform/Thread.h"

namespace {

// Zero-filled and never written, so it always reads as the empty text.
constexpr char kNoPeerAddress[32] = {};

}  // namespace

CPortBase::CPortBase() { receiveBuffer_.Allocate(kInitialBufferSize); }

CPortBase::~CPortBase() = default;

void CPortBase::ClearReceiveBuffer() {
  // Without memory for the text the listener goes untold, but the clearing still happens:
  // this operation reports nothing and Close relies on it.
  try {
    const std::string text(kClearReceiveBufferMessage);
    NotifyMessage(text);
  } catch (const std::bad_alloc&) {
  }
  port::platform::RecursiveMutexGuard guard(lock_);
  receiveBuffer_.SetLength(0);
  PublishLength();
}

std::int32_t CPortBase::Read(std::uint8_t* dest, std::int32_t count, std::int32_t timeoutMs) {
  if (count < 1 || dest == nullptr) {
    return 0;
  }
  const std::int32_t own = ReadFromSocket(dest, count);
  if (own >= 0) {
    return own;
  }
  if (timeoutMs <= 0) {
    return TakeBuffered(dest, count);
  }
  // Data that comes within the watch is taken without going to sleep: a wake-up costs more
  // than the wait itself in a request-answer exchange, and a fast stream keeps the reader
  // awake. The watch follows how long the waits before took (readWatch_). A reader forced to
  // take the socket watches it for the whole time-out, since the receiver stands aside.
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + std::chrono::milliseconds(timeoutMs);
  const bool readersOnly = gate_.GetPolicy() == CReceiveGate::Policy::kReaders;
  const auto watchEnd =
      readersOnly ? deadline
                  : std::min(deadline, begin + std::chrono::microseconds(readWatch_.Micros()));
  std::int32_t taken = 0;
  const std::int64_t seen = Watch(dest, count, begin, watchEnd, taken);
  if (taken > 0) {
    return taken;
  }
  if (seen >= 0) {
    const std::int32_t n = TakeBuffered(dest, count);
    if (n > 0) {
      if (seen > 0) {
        readWatch_.Caught(seen);
      }
      return n;
    }
  }
  // The reader queues for a wake-up before it looks at the buffer: a block delivered after
  // the look found nothing, but before the wait begins, then still wakes it.
  port::platform::PulsedEvent::Waiter waiter(dataEvent_);
  const std::int32_t n = TakeBuffered(dest, count);
  if (n > 0) {
    // A pulse that picked this reader after it queued is not used by it: passed on while
    // bytes wait, it wakes a reader queued behind this one.
    if (waiter.Leave() && buffered_.load(std::memory_order_relaxed) > 0) {
      dataEvent_.Pulse();
    }
    readWatch_.Caught(MicrosSince(begin));
    return n;
  }
  // The rest of the time-out, to the microsecond: the watch counts towards it.
  const std::int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
  if (!waiter.WaitForMicros(std::max<std::int64_t>(left, 1))) {
    readWatch_.RanOut();
    // A pulse may pick this reader between the end of its wait and its leaving the queue;
    // it then takes the block itself, rather than leave it to readers who were not woken.
    return waiter.Leave() ? TakeBuffered(dest, count) : 0;
  }
  readWatch_.Woken(MicrosSince(begin));
  // One attempt after the wake-up only: another reader may have taken the bytes, and then
  // this one answers 0 rather than waiting again.
  return TakeBuffered(dest, count);
}

void CPortBase::SetSink(CPortSink* sink) { sink_.store(sink, std::memory_order_release); }

const char* CPortBase::GetPeerAddress() { return kNoPeerAddress; }

void CPortBase::SetDataHandler(CPortDataHandler* handler) {
  handler_.store(handler, std::memory_order_release);
}

void CPortBase::LoadConfig(CPortConfig* config) { static_cast<void>(config); }

bool CPortBase::ReservedA(std::int32_t value) {
  static_cast<void>(value);
  return false;
}

bool CPortBase::ReservedB(std::int32_t a, std::int32_t b) {
  static_cast<void>(a);
  static_cast<void>(b);
  return false;
}

void CPortBase::OnDataReceived(const std::uint8_t* data, std::int32_t count) {
  if (count < 1 || data == nullptr) {
    return;
  }
  // Loaded once: this value decides the branch and is the handler called.
  CPortDataHandler* const handler = handler_.load(std::memory_order_acquire);
  if (handler != nullptr) {
    const HandlerLock guard(*this);
    Block block = CopyToBlock(data, count);
    // From here on the block is the handler's, also when the handler throws.
    handler->OnData(block.release(), count);
    return;
  }
  {
    port::platform::RecursiveMutexGuard guard(lock_);
    receiveBuffer_.Append(data, count);
    PublishLength();
  }
  dataEvent_.Pulse();
}

bool CPortBase::AppendDatagrams(const Datagram* datagrams, std::int32_t n) {
  if (handler_.load(std::memory_order_acquire) != nullptr) {
    return false;
  }
  AppendToBuffer(datagrams, n);
  return true;
}

std::int32_t CPortBase::HandToReader(const Datagram* datagrams, std::int32_t n, std::uint8_t* dest,
                                     std::int32_t count, bool& lost) {
  lost = false;
  std::int32_t copied = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t part = std::min(datagrams[i].count, count - copied);
    std::memcpy(dest + copied, datagrams[i].data, static_cast<std::size_t>(part));
    copied += part;
    if (part < datagrams[i].count) {
      // The rest stays for the next Read: this datagram's tail, then the datagrams after it.
      // Each append keeps what found memory; a failure is told, not passed on, since the
      // bytes in `dest` are the reader's already.
      const auto keep = [&](const Datagram* kept, std::int32_t k) {
        try {
          AppendToBuffer(kept, k);
        } catch (const std::bad_alloc&) {
          lost = true;
        }
      };
      const Datagram tail{datagrams[i].data + part, datagrams[i].count - part};
      keep(&tail, 1);
      keep(datagrams + i + 1, n - i - 1);
      break;
    }
  }
  return copied;
}

void CPortBase::AppendToBuffer(const Datagram* datagrams, std::int32_t n) {
  // As with one OnDataReceived per datagram, a datagram that finds no memory is dropped
  // alone: the others are kept and wake readers, and the failure is reported afterwards.
  std::int32_t appended = 0;
  bool outOfMemory = false;
  {
    port::platform::RecursiveMutexGuard guard(lock_);
    for (std::int32_t i = 0; i < n; ++i) {
      try {
        receiveBuffer_.Append(datagrams[i].data, datagrams[i].count);
        ++appended;
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      }
    }
    PublishLength();
  }
  // One pulse per datagram, as if each had been delivered alone: with several readers
  // waiting, each datagram still wakes one. A pulse with nobody waiting costs no lock.
  for (std::int32_t i = 0; i < appended; ++i) {
    dataEvent_.Pulse();
  }
  if (outOfMemory) {
    throw std::bad_alloc();
  }
}

bool CPortBase::ReserveReceive(std::int32_t count, CByteBuffer::Reservation& room) {
  if (handler_.load(std::memory_order_acquire) != nullptr) {
    return false;
  }
  port::platform::RecursiveMutexGuard guard(lock_);
  try {
    if (!receiveBuffer_.Reserve(count, reservation_)) {
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  room = reservation_;
  return true;
}

void CPortBase::CommitReceive(std::int32_t count) {
  // Loaded once, as in OnDataReceived: this value decides where the datagram goes.
  CPortDataHandler* const handler = count > 0 ? handler_.load(std::memory_order_acquire) : nullptr;
  if (handler != nullptr) {
    const HandlerLock guard(*this);
    count = std::min(count, reservation_.firstSize + reservation_.secondSize);
    Block block;
    try {
      block = CopyToBlock(reservation_, count);
    } catch (const std::bad_alloc&) {
      receiveBuffer_.Commit(0);
      throw;
    }
    receiveBuffer_.Commit(0);
    handler->OnData(block.release(), count);
    return;
  }
  CommitToBuffer(count, count > 0 ? 1 : 0);
}

bool CPortBase::CommitDatagrams(std::int32_t bytes, std::int32_t datagrams) {
  if (handler_.load(std::memory_order_acquire) != nullptr) {
    return false;
  }
  CommitToBuffer(bytes, datagrams);
  return true;
}

void CPortBase::CommitToBuffer(std::int32_t bytes, std::int32_t datagrams) {
  {
    port::platform::RecursiveMutexGuard guard(lock_);
    try {
      receiveBuffer_.Commit(bytes);
    } catch (const std::bad_alloc&) {
      PublishLength();
      throw;
    }
    PublishLength();
  }
  // As AppendToBuffer: each datagram wakes one reader.
  for (std::int32_t i = 0; i < datagrams; ++i) {
    dataEvent_.Pulse();
  }
}

CPortBase::Block CPortBase::CopyToBlock(const std::uint8_t* data, std::int32_t count) {
  const auto size = static_cast<std::size_t>(count);
  Block block(static_cast<std::uint8_t*>(::operator new(size + 1)));
  std::memcpy(block.get(), data, size);
  block.get()[size] = 0;
  return block;
}

CPortBase::Block CPortBase::CopyToBlock(const CByteBuffer::Reservation& room, std::int32_t count) {
  const auto size = static_cast<std::size_t>(count);
  const auto first = std::min(size, static_cast<std::size_t>(room.firstSize));
  Block block(static_cast<std::uint8_t*>(::operator new(size + 1)));
  std::memcpy(block.get(), room.first, first);
  if (size > first) {
    std::memcpy(block.get() + first, room.second, size - first);
  }
  block.get()[size] = 0;
  return block;
}

bool CPortBase::HandOverBlock(Block& block, std::int32_t count) {
  CPortDataHandler* const handler = handler_.load(std::memory_order_acquire);
  if (handler == nullptr) {
    return false;
  }
  const HandlerLock guard(*this);
  // Given up before the call, so that a handler that throws still owns the block.
  handler->OnData(block.release(), count);
  return true;
}

bool CPortBase::HasDataHandler() const {
  return handler_.load(std::memory_order_acquire) != nullptr;
}

std::int32_t CPortBase::ReadFromSocket(std::uint8_t* dest, std::int32_t count) {
  if (readerReceive_ == nullptr) {
    return -1;
  }
  // Readers already queued for a wake-up are not passed by: the socket stays the receiver
  // thread's, which fills the buffer for all of them.
  const auto now = std::chrono::steady_clock::now();
  if (gate_.ReadersHeldUp(now) || handler_.load(std::memory_order_acquire) != nullptr ||
      dataEvent_.HasQueuedWaiters()) {
    return -1;
  }
  // What is buffered came before anything queued at the socket, and is taken the ordinary
  // way, without the gate: a copy out under it would hold the receiver thread up.
  if (buffered_.load(std::memory_order_relaxed) > 0) {
    return -1;
  }
  // Beside a busy thread (the watch's yields last a time slice) a reader loses its processor
  // every few milliseconds, and one that loses it while it holds the gate keeps the receiver
  // off the socket as long. It takes the socket only early in a run on its processor
  // (readerRun_) and leaves it to the receiver later on; unless the receiver is short of
  // processor time too, where the buffer's second copy costs more than the holds.
  if (readerRun_.Look(now) > std::chrono::microseconds(kFreshRunMicros) && crowded_.Paused(now) &&
      gate_.ReceiverHasProcessor(now)) {
    return -1;
  }
  auto gate = gate_.TryTake(now);
  // Nothing is taken from the socket without the gate, so an empty buffer now means that
  // nothing taken from the socket before waits anywhere.
  if (!gate.owns_lock() || buffered_.load(std::memory_order_relaxed) > 0) {
    return -1;
  }
  const std::int32_t n = readerReceive_(this, dest, count);
  if (n < 0) {
    gate_.HandBack();
    return -1;
  }
  if (n == 0) {
    return -1;
  }
  // One look at the clock for the end of the hold, the stamp and the run.
  const auto left = std::chrono::steady_clock::now();
  static_cast<void>(readerRun_.Look(left));
  gate_.ReaderTook(left);
  gate.Release(left);
  readerReceived_.fetch_add(1, std::memory_order_relaxed);
  return n;
}

std::int64_t CPortBase::Watch(std::uint8_t* dest, std::int32_t count,
                              std::chrono::steady_clock::time_point begin,
                              std::chrono::steady_clock::time_point end, std::int32_t& taken) {
  taken = 0;
  if (buffered_.load(std::memory_order_relaxed) > 0) {
    return 0;
  }
  auto yielded = begin;
  auto looked = begin - std::chrono::microseconds(kWatchLookMicros);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!crowded_.Paused(now) || now - yielded >= std::chrono::microseconds(kWatchYieldMicros)) {
      // Lets a thread that shares this processor (the receiver, perhaps) run meanwhile.
      std::this_thread::yield();
      yielded = std::chrono::steady_clock::now();
      static_cast<void>(crowded_.Yielded(now, yielded));
      static_cast<void>(readerRun_.Look(yielded));
    } else {
      port::platform::Thread::SpinPause();
    }
    if (buffered_.load(std::memory_order_relaxed) > 0) {
      // At least 1: the first look found nothing.
      return std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::microseconds>(now - begin).count());
    }
    if (now - looked >= std::chrono::microseconds(kWatchLookMicros) && gate_.ReaderFresh()) {
      looked = now;
      taken = ReadFromSocket(dest, count);
      if (taken > 0) {
        return -1;
      }
      taken = 0;
    }
    if (now >= end) {
      return -1;
    }
  }
}

std::int64_t CPortBase::MicrosSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               begin)
      .count();
}

void CPortBase::NotifyValue(std::int32_t value) {
  if (CPortSink* const sink = sink_.load(std::memory_order_acquire)) {
    sink->OnValue(value);
  }
}

void CPortBase::NotifyMessage(const std::string& text) {
  if (CPortSink* const sink = sink_.load(std::memory_order_acquire)) {
    sink->OnMessage(text);
  }
}

void CPortBase::NotifyValues(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (CPortSink* const sink = sink_.load(std::memory_order_acquire)) {
    sink->OnValues(a, b, c);
  }
}

void CPortBase::NotifySignalA() {
  if (CPortSink* const sink = sink_.load(std::memory_order_acquire)) {
    sink->OnSignalA();
  }
}

void CPortBase::NotifySignalB() {
  if (CPortSink* const sink = sink_.load(std::memory_order_acquire)) {
    sink->OnSignalB();
  }
}

std::int32_t CPortBase::BufferedLength() {
  port::platform::RecursiveMutexGuard guard(lock_);
  return receiveBuffer_.GetLength();
}

std::int32_t CPortBase::BufferedCapacity() {
  port::platform::RecursiveMutexGuard guard(lock_);
  return receiveBuffer_.GetCapacity();
}

std::int32_t CPortBase::BlockedReaders() { return dataEvent_.BlockedWaiters(); }

std::int32_t CPortBase::QueuedReaders() { return dataEvent_.QueuedWaiters(); }

CPortBase::HandlerLock::HandlerLock(CPortBase& port) : port_(port) {
  port_.lock_.Lock();
  if (port_.handlerDepth_++ == 0) {
    port_.handlerThread_.store(port::platform::CurrentThreadToken(), std::memory_order_relaxed);
  }
}

CPortBase::HandlerLock::~HandlerLock() {
  if (--port_.handlerDepth_ == 0) {
    port_.handlerThread_.store(0, std::memory_order_relaxed);
  }
  port_.lock_.Unlock();
}

std::int32_t CPortBase::TakeBuffered(std::uint8_t* dest, std::int32_t count) {
  // The copy runs outside the base lock: a reader that loses its processor in the middle of
  // it (beside a busy thread, for a time slice) then holds up only the readers behind it,
  // not the receiver thread, whose commits would wait for the lock meanwhile while the
  // socket's queue overflowed. A Read from inside the data handler holds the base lock all
  // along and does not queue for its turn: that could wait for a reader that waits for the
  // base lock. A take open on another thread then leaves it nothing (its bytes come first).
  const bool inHandler =
      handlerThread_.load(std::memory_order_relaxed) == port::platform::CurrentThreadToken();
  std::optional<port::platform::RecursiveMutexGuard> turn;
  if (!inHandler) {
    turn.emplace(takeLock_);
  }
  CByteBuffer::Reservation runs;
  std::int32_t n = 0;
  {
    port::platform::RecursiveMutexGuard guard(lock_);
    n = receiveBuffer_.BeginTake(count, runs);
  }
  if (n == 0) {
    return 0;
  }
  std::memcpy(dest, runs.first, static_cast<std::size_t>(runs.firstSize));
  if (runs.secondSize > 0) {
    std::memcpy(dest + runs.firstSize, runs.second, static_cast<std::size_t>(runs.secondSize));
  }
  {
    port::platform::RecursiveMutexGuard guard(lock_);
    receiveBuffer_.EndTake();
    PublishLength();
  }
  gate_.ReaderRead();
  return n;
}
