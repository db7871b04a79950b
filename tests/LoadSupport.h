// Helpers for the stress, fault and bad-settings tests: loopback peer sockets on free ports,
// a datagram format that carries its sender and sequence number and can be checked byte for
// byte, the system's drop counter of a bound port, and a configuration reader.
//
// Everything runs on 127.0.0.1. Counts scale down under the sanitizers, which run 5-15x
// slower, so that the suites stay well under a minute in every build.
#ifndef TESTS_LOADSUPPORT_H
#define TESTS_LOADSUPPORT_H

#include <UDP/CPortConfig.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/LoopbackPeer.h"
#include "tests/ProcessFacts.h"

namespace load {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kScale = 4;  // Divides the counts under a sanitizer.
#else
inline constexpr int kScale = 1;
#endif

using Clock = std::chrono::steady_clock;

// The low 16 bits, as the port uses its port settings.
inline std::uint16_t Low16(std::int64_t value) {
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

// A UDP socket bound to 127.0.0.1 on a port the system picked, and a port that was free a
// moment ago.
using PeerSocket = loopback::Peer;
using loopback::FreePort;

// Datagrams that say who sent them and in which order, with a payload that depends on both,
// so that a lost, repeated, reordered or corrupted byte shows.
//
//   offset 0: magic 0xA5 0x5A | 2: sender | 4: sequence (4 bytes) | 8: total size (4 bytes)
//   offset 12..size: PayloadByte(sender, sequence, offset)
inline constexpr std::size_t kHeaderSize = 12;

inline std::uint8_t PayloadByte(std::uint32_t sender, std::uint32_t sequence, std::size_t offset) {
  return static_cast<std::uint8_t>((sender * 131u) ^ (sequence * 7u) ^ (offset * 29u) ^
                                   (offset >> 8));
}

inline std::vector<std::uint8_t> MakeDatagram(std::uint32_t sender, std::uint32_t sequence,
                                              std::size_t size) {
  if (size < kHeaderSize) size = kHeaderSize;
  std::vector<std::uint8_t> d(size);
  d[0] = 0xA5;
  d[1] = 0x5A;
  d[2] = static_cast<std::uint8_t>(sender);
  d[3] = static_cast<std::uint8_t>(sender >> 8);
  const auto size32 = static_cast<std::uint32_t>(size);
  std::memcpy(&d[4], &sequence, 4);
  std::memcpy(&d[8], &size32, 4);
  for (std::size_t k = kHeaderSize; k < size; ++k) d[k] = PayloadByte(sender, sequence, k);
  return d;
}

// Reassembles datagrams from a byte stream cut anywhere (the receive buffer keeps no
// boundaries) and checks each one. Not thread-safe: feed it from one place at a time.
class StreamChecker {
 public:
  explicit StreamChecker(std::uint32_t senders)
      : next_(senders, 0), seen_(senders, 0), sequences_(senders) {}

  // Feeds bytes in stream order. Answers false, with the reason in Error(), at the first
  // byte that does not fit.
  bool Feed(const std::uint8_t* data, std::size_t size) {
    pending_.insert(pending_.end(), data, data + size);
    std::size_t at = 0;
    while (error_.empty() && pending_.size() - at >= kHeaderSize) {
      const std::uint8_t* d = pending_.data() + at;
      std::uint32_t sequence = 0;
      std::uint32_t total = 0;
      std::memcpy(&sequence, d + 4, 4);
      std::memcpy(&total, d + 8, 4);
      const std::uint32_t sender = d[2] | (std::uint32_t{d[3]} << 8);
      if (d[0] != 0xA5 || d[1] != 0x5A || sender >= next_.size() || total < kHeaderSize ||
          total > 65000) {
        error_ = "bad header at stream offset " + std::to_string(consumed_ + at);
        break;
      }
      if (pending_.size() - at < total) break;
      if (!CheckDatagram(d, total)) break;
      at += total;
    }
    consumed_ += at;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return error_.empty();
  }

  // Checks one whole datagram (as a data handler receives it).
  bool CheckDatagram(const std::uint8_t* d, std::size_t size) {
    std::uint32_t sequence = 0;
    std::uint32_t total = 0;
    if (size < kHeaderSize) return Fail("short datagram");
    std::memcpy(&sequence, d + 4, 4);
    std::memcpy(&total, d + 8, 4);
    const std::uint32_t sender = d[2] | (std::uint32_t{d[3]} << 8);
    if (d[0] != 0xA5 || d[1] != 0x5A || sender >= next_.size() || total != size) {
      return Fail("bad header");
    }
    for (std::size_t k = kHeaderSize; k < size; ++k) {
      if (d[k] != PayloadByte(sender, sequence, k)) {
        return Fail("corrupted byte " + std::to_string(k) + " of sender " + std::to_string(sender) +
                    " sequence " + std::to_string(sequence));
      }
    }
    if (sequence < next_[sender]) {
      return Fail("sender " + std::to_string(sender) + " sequence " + std::to_string(sequence) +
                  " after " + std::to_string(next_[sender]));
    }
    if (sequence != next_[sender]) gaps_ += sequence - next_[sender];
    next_[sender] = sequence + 1;
    ++seen_[sender];
    sequences_[sender].push_back(sequence);
    ++datagrams_;
    return true;
  }

  const std::string& Error() const { return error_; }
  std::uint64_t Datagrams() const { return datagrams_; }
  std::uint64_t SeenFrom(std::uint32_t sender) const { return seen_[sender]; }
  // The sequence numbers that came from `sender`, in arrival order.
  const std::vector<std::uint32_t>& SequencesFrom(std::uint32_t sender) const {
    return sequences_[sender];
  }
  // Sequence numbers skipped so far (datagrams that never came).
  std::uint64_t Gaps() const { return gaps_; }
  // Bytes of a datagram begun but not finished.
  std::size_t Pending() const { return pending_.size(); }

 private:
  bool Fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }

  std::vector<std::uint32_t> next_;
  std::vector<std::uint64_t> seen_;
  std::vector<std::vector<std::uint32_t>> sequences_;
  std::vector<std::uint8_t> pending_;
  std::uint64_t consumed_ = 0;
  std::uint64_t datagrams_ = 0;
  std::uint64_t gaps_ = 0;
  std::string error_;
};

// A configuration reader that answers from a table and otherwise the default.
class TableConfig final : public CPortConfig {
 public:
  std::map<std::string, std::int32_t> ints;
  std::map<std::string, std::string> texts;

  std::int32_t GetInt(const char* key, std::int32_t def) override {
    const auto it = ints.find(key);
    return it == ints.end() ? def : it->second;
  }
  std::string GetString(const char* key, const char* def) override {
    const auto it = texts.find(key);
    return it == texts.end() ? std::string(def) : it->second;
  }
};

// Waits, polling, until `done()` or `timeoutMs` passed; answers done().
template <typename Done>
bool WaitUntil(Done done, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace load

#endif  // TESTS_LOADSUPPORT_H
