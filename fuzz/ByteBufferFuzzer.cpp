// Runs sequences of CByteBuffer operations against a model (a plain vector of the content),
// reserve and commit among them with readers, clears and appends in between, and takes held
// open across clears, discards, appends and rooms (whose bytes must not change), and checks
// after every operation: the same content through every way of reading it, the
// length within the capacity, the free space and flags, and that no block the buffer asked
// for was larger than its maximum size in force. The maximum size starts small so that the
// sequences reach it. Attached blocks come from a static arena, so any release of them is a
// bad free for AddressSanitizer; the buffers' own blocks are checked for leaks per input.
#include "Port/Common/CByteBuffer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Every allocation of the process passes here; while `g_tracking` is set, the largest
// request is kept so that each operation can be checked against the maximum size.
namespace {
bool g_tracking = false;
std::size_t g_largest = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_tracking) g_largest = std::max(g_largest, size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_tracking) g_largest = std::max(g_largest, size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::int32_t kArenaHalf = 256;
// Region 0 is for the first buffer's attached blocks; the second buffer uses region 1 or 2,
// whichever the first buffer does not hold after a TakeOver, so that no two attachments
// alias.
std::uint8_t g_arena[3 * kArenaHalf];
std::uint8_t* g_takenRegion = nullptr;

void Fail(const char* what, int op) {
  std::fprintf(stderr, "CByteBuffer differs from the model after op %d: %s\n", op, what);
  std::abort();
}

// What a buffer should hold.
struct Model {
  std::vector<std::uint8_t> content;
  std::int32_t maxSize = CByteBuffer::kDefaultMaxSize;
  bool attached = false;
  // The exact capacity when the last operation fixed it (Allocate, Attach, Free, ...); -1
  // after a growth, whose reserve is the buffer's own choice.
  std::int32_t capacity = 0;

  std::int32_t Length() const { return static_cast<std::int32_t>(content.size()); }
  void Clear() {
    content.clear();
    attached = false;
    capacity = 0;
  }
  void AppendBytes(const std::uint8_t* bytes, std::int32_t count) {
    if (count < 0) count = 0;
    content.insert(content.end(), bytes, bytes + count);
    if (Length() > maxSize) {
      content.erase(content.begin(), content.end() - maxSize);
    }
  }
};

// Runs one call of a buffer with allocations tracked, and checks that no block it asked for
// was larger than `maxSize`, the buffer's maximum size when the call began.
template <typename Call>
auto Tracked(std::int32_t maxSize, int op, Call call) {
  g_largest = 0;
  g_tracking = true;
  struct Stop {
    std::int32_t max;
    int op;
    ~Stop() {
      g_tracking = false;
      if (g_largest > static_cast<std::size_t>(max)) Fail("allocated beyond the maximum size", op);
    }
  } stop{maxSize, op};
  return call();
}

// Reads the buffer back every way the class offers and compares with the model.
void CheckEqual(CByteBuffer& b, const Model& m, int op) {
  const std::int32_t len = b.GetLength();
  const std::int32_t cap = b.GetCapacity();
  if (len != m.Length()) Fail("length", op);
  if (len < 0 || len > cap) Fail("length outside the capacity", op);
  if (m.capacity >= 0 && cap != m.capacity) Fail("capacity", op);
  if (b.GetFreeSpace() != cap - len) Fail("free space", op);
  if (b.HasData() != (len != 0)) Fail("HasData", op);
  if (b.IsAttached() != m.attached) Fail("attached flag", op);
  if (b.GetMaxSize() != m.maxSize) Fail("maximum size", op);
  if (!b.IsValid()) Fail("IsValid", op);

  // Peek first: it must not need the content to be contiguous.
  std::vector<std::uint8_t> peeked(static_cast<std::size_t>(len) + 1, 0xEE);
  if (b.Peek(peeked.data(), len + 1) != len) Fail("Peek count", op);
  if (!std::equal(m.content.begin(), m.content.end(), peeked.begin())) Fail("Peek bytes", op);
  if (len == 0) return;

  // Making the content contiguous may move it, never through a block past the bound.
  std::uint8_t* data = Tracked(std::max(m.maxSize, cap), op, [&] { return b.GetData(); });
  if (data == nullptr) Fail("no storage under content", op);
  if (std::memcmp(data, m.content.data(), m.content.size()) != 0) Fail("GetData bytes", op);
  if (b.GetDataAt(0) != data) Fail("GetDataAt(0)", op);
  if (b.GetDataAt(-1) != data + len - 1) Fail("GetDataAt(-1)", op);
  if (b.GetDataEnd() != data + len) Fail("GetDataEnd", op);
  if (&b[len - 1] != data + len - 1 || b[0] != m.content.front()) Fail("subscript", op);
  if (b.Compare(0, m.content.data(), len) != 0) Fail("Compare of the whole content", op);
}

// Sign of memcmp, as Compare answers it.
std::int32_t Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

void RunOne(FuzzedDataProvider& in, CByteBuffer& a, Model& ma, CByteBuffer& b, Model& mb,
            std::uint8_t* arena, int op) {
  const auto bytes = [&](std::int32_t count) {
    std::vector<std::uint8_t> v = in.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(count));
    v.resize(static_cast<std::size_t>(std::max(count, 0)), 0x5A);
    return v;
  };
  const std::int32_t len = a.GetLength();
  const std::int32_t kind = in.ConsumeIntegralInRange<std::int32_t>(0, 20);
  if (std::getenv("FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "op %d: kind %d, length %d, capacity %d, attached %d\n", op,
                 static_cast<int>(kind), static_cast<int>(len), static_cast<int>(a.GetCapacity()),
                 a.IsAttached() ? 1 : 0);
  }
  switch (kind) {
    case 0: {  // Append, now and then past the maximum size or with a negative count.
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-4, ma.maxSize + 40);
      const auto src = bytes(count);
      Tracked(ma.maxSize, op, [&] { a.Append(src.data(), count); });
      ma.AppendBytes(src.data(), count);
      if (ma.capacity >= 0 && ma.Length() > ma.capacity) {  // Grown into an owned block.
        ma.capacity = -1;
        ma.attached = false;
      }
      break;
    }
    case 1: {
      const auto value = in.ConsumeIntegral<std::uint32_t>();
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-2, 6);
      std::uint8_t le[4];
      for (int k = 0; k < 4; ++k) le[k] = static_cast<std::uint8_t>(value >> (8 * k));
      Tracked(ma.maxSize, op, [&] { a.AppendValue(value, count); });
      ma.AppendBytes(le, std::clamp(count, 0, 4));
      if (ma.capacity >= 0 && ma.Length() > ma.capacity) {
        ma.capacity = -1;
        ma.attached = false;
      }
      break;
    }
    case 2:
    case 3: {  // Take or Peek, with counts around the length.
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-3, len + 5);
      std::vector<std::uint8_t> dst(static_cast<std::size_t>(std::max(count, 0)) + 1, 0xEE);
      const std::int32_t got = Tracked(ma.maxSize, op, [&] {
        return kind == 2 ? a.Take(dst.data(), count) : a.Peek(dst.data(), count);
      });
      const std::int32_t want = count <= 0 ? count : std::min(count, len);
      if (got != want) Fail("Take/Peek answer", op);
      if (want > 0) {
        if (!std::equal(ma.content.begin(), ma.content.begin() + want, dst.begin())) {
          Fail("Take/Peek bytes", op);
        }
        if (kind == 2) ma.content.erase(ma.content.begin(), ma.content.begin() + want);
      }
      if (dst[static_cast<std::size_t>(std::max(want, 0))] != 0xEE) Fail("Take/Peek overrun", op);
      break;
    }
    case 4: {
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-3, len + 5);
      Tracked(ma.maxSize, op, [&] { a.Discard(count); });
      if (count > 0)
        ma.content.erase(ma.content.begin(), ma.content.begin() + std::min(count, len));
      break;
    }
    case 5: {  // Assign from outside.
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-2, ma.maxSize + 40);
      const auto src = bytes(count);
      const std::int32_t cap = a.GetCapacity();
      Tracked(ma.maxSize, op, [&] { a.Assign(src.data(), count); });
      const std::int32_t n = std::clamp(count, 0, ma.maxSize);
      if (n > cap) {  // A fresh block, the old storage dropped.
        ma.attached = false;
        ma.capacity = -1;
      }
      ma.content.assign(src.begin(), src.begin() + n);
      break;
    }
    case 6: {  // Assign from the buffer's own content, which must be an overlap-safe move.
      if (len == 0) break;
      const std::int32_t from = in.ConsumeIntegralInRange<std::int32_t>(0, len - 1);
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(0, len - from);
      const std::vector<std::uint8_t> want(ma.content.begin() + from,
                                           ma.content.begin() + from + count);
      const std::int32_t n = std::min(count, ma.maxSize);
      std::uint8_t* start = a.GetData();
      Tracked(ma.maxSize, op, [&] { a.Assign(start + from, count); });
      ma.content.assign(want.begin(), want.begin() + n);
      break;
    }
    case 7: {
      const std::int32_t size = in.ConsumeIntegralInRange<std::int32_t>(-5, ma.maxSize + 20);
      const std::int32_t got = Tracked(ma.maxSize, op, [&] { return a.Allocate(size); });
      ma.Clear();
      ma.capacity = size <= 0 ? 0 : std::min(size, ma.maxSize);
      if (got != ma.capacity) Fail("Allocate answer", op);
      break;
    }
    case 8: {
      const std::int32_t cap = a.GetCapacity();
      const std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(-3, cap + 10);
      Tracked(ma.maxSize, op, [&] { a.SetLength(n); });
      const std::int32_t want = std::clamp(n, 0, cap);
      if (a.GetLength() != want) Fail("SetLength length", op);
      if (want <= len) {
        ma.content.resize(static_cast<std::size_t>(want));
      } else {  // Bytes past the old content are whatever the storage held: take them over.
        ma.content.resize(static_cast<std::size_t>(want));
        a.Peek(ma.content.data(), want);
      }
      break;
    }
    case 9: {
      const std::int32_t m = in.ConsumeIntegralInRange<std::int32_t>(-2, 300);
      a.SetMaxSize(m);
      if (m > 0) ma.maxSize = m;
      break;
    }
    case 10: {  // Compare within the contract: an index that normalises into the content.
      const std::int32_t index = in.ConsumeIntegralInRange<std::int32_t>(-len, len + 2);
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(0, len + 2);
      const std::int32_t at = index < 0 ? index + len : index;
      auto probe = bytes(count);
      if (count > 0 && at + count <= len && in.ConsumeBool()) {
        std::copy(ma.content.begin() + at, ma.content.begin() + at + count, probe.begin());
        if (in.ConsumeBool()) probe[probe.size() - 1] ^= 1;
      }
      const std::int32_t got = a.Compare(index, probe.data(), count);
      std::int32_t want = -2;
      if (count <= len - at) {
        want = count == 0 ? 0
                          : Sign(std::memcmp(ma.content.data() + at, probe.data(),
                                             static_cast<std::size_t>(count)));
      }
      if (Sign(got) != Sign(want) || (want == -2) != (got == -2)) Fail("Compare answer", op);
      break;
    }
    case 11: {  // Arguments outside the contract: only that nothing breaks.
      const std::int32_t index = in.ConsumeIntegralInRange<std::int32_t>(-3 * len - 5, 3 * len + 5);
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-5, len + 5);
      auto probe = bytes(std::max(count, 0));
      (void)a.Compare(index, probe.data(), count);
      if (len > 0) {
        volatile std::uint8_t sink = a[index];
        (void)sink;
        (void)a.GetDataAt(index);
      }
      break;
    }
    case 12:
      a.Free();
      ma.Clear();
      break;
    case 13: {
      std::int32_t out = -7;
      std::uint8_t* block = a.Detach(out);
      if (ma.attached) {
        if (block != nullptr || out != 0) Fail("Detach of attached storage", op);
        break;
      }
      if (out != len) Fail("Detach length", op);
      if (len > 0 &&
          (block == nullptr || std::memcmp(block, ma.content.data(), ma.content.size()) != 0)) {
        Fail("Detach bytes", op);
      }
      ::operator delete(block);
      ma.Clear();
      break;
    }
    case 14: {  // Attach to an arena block that is not the buffer's to release.
      const std::int32_t size = in.ConsumeIntegralInRange<std::int32_t>(0, kArenaHalf);
      const auto src = bytes(size);
      if (!src.empty()) std::memcpy(arena, src.data(), src.size());
      a.Attach(arena, size);
      ma.content = src;
      ma.attached = true;
      ma.capacity = size;
      break;
    }
    case 15: {  // Adopt a block of our own; the buffer must release it.
      const std::int32_t size = in.ConsumeIntegralInRange<std::int32_t>(1, 200);
      const auto src = bytes(size);
      auto* block = static_cast<std::uint8_t*>(::operator new(static_cast<std::size_t>(size)));
      std::memcpy(block, src.data(), src.size());
      a.Adopt(block, size);
      ma.content = src;
      ma.attached = false;
      ma.capacity = size;
      break;
    }
    case 16: {
      if (mb.attached) {
        // Open case: the receiver must never release a block it does not own. Follow what it
        // did and let the arena checks catch a release.
        g_takenRegion = b.GetData();
        Tracked(ma.maxSize, op, [&] { a.TakeOver(b); });
        ma.content.resize(static_cast<std::size_t>(a.GetLength()));
        a.Peek(ma.content.data(), a.GetLength());
        ma.attached = a.IsAttached();
        ma.capacity = a.GetCapacity();
        mb.Clear();
        mb.capacity = -1;
        break;
      }
      Tracked(ma.maxSize, op, [&] { a.TakeOver(b); });
      ma.content = mb.content;
      ma.capacity = mb.capacity;
      ma.attached = false;
      mb.Clear();
      break;
    }
    case 17: {
      if (ma.attached || mb.attached) break;  // Open case, covered by TakeOver above.
      Tracked(std::min(ma.maxSize, mb.maxSize), op, [&] { a.Swap(b); });
      std::swap(ma.content, mb.content);
      std::swap(ma.capacity, mb.capacity);
      break;
    }
    case 18: {  // Work on the second buffer, so that TakeOver and Swap see varied sources.
      const std::int32_t what = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
      if (what == 0) {
        const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(0, mb.maxSize + 10);
        const auto src = bytes(count);
        Tracked(mb.maxSize, op, [&] { b.Append(src.data(), count); });
        mb.AppendBytes(src.data(), count);
        if (mb.capacity >= 0 && mb.Length() > mb.capacity) {
          mb.capacity = -1;
          mb.attached = false;
        }
      } else if (what == 1) {
        const std::int32_t size = in.ConsumeIntegralInRange<std::int32_t>(0, kArenaHalf);
        const auto src = bytes(size);
        std::uint8_t* region = arena + kArenaHalf;
        if (g_takenRegion == region) region += kArenaHalf;
        if (!src.empty()) std::memcpy(region, src.data(), src.size());
        b.Attach(region, size);
        mb.content = src;
        mb.attached = true;
        mb.capacity = size;
      } else if (what == 2) {
        // AttachBuffer aliases the other buffer's block: check it, then let go at once.
        a.AttachBuffer(b);
        ma.content = mb.content;
        ma.attached = true;
        ma.capacity = mb.Length();
        CheckEqual(a, ma, op);
        a.Free();
        ma.Clear();
      } else {
        const std::int32_t m = in.ConsumeIntegralInRange<std::int32_t>(1, 300);
        b.SetMaxSize(m);
        mb.maxSize = m;
      }
      break;
    }
    case 19: {  // Reserve room, use the buffer meanwhile as a reader would, then commit.
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-2, ma.maxSize + 10);
      const std::int32_t cap = a.GetCapacity();
      CByteBuffer::Reservation room;
      const bool reserved = Tracked(ma.maxSize, op, [&] { return a.Reserve(count, room); });
      if (reserved != (count >= 1 && len + count <= ma.maxSize)) Fail("Reserve answer", op);
      if (!reserved) break;
      if (room.firstSize + room.secondSize != count || room.firstSize < 1 ||
          (room.secondSize > 0) != (room.second != nullptr)) {
        Fail("Reserve room", op);
      }
      if (len + count > cap) {
        ma.capacity = -1;
        ma.attached = false;
      }
      // Only the operations allowed while a room is open; CheckEqual waits for the commit,
      // since reading the content whole may move it.
      const std::int32_t meanwhile = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
      for (std::int32_t k = 0; k < meanwhile; ++k) {
        const std::int32_t now = ma.Length();
        const std::int32_t what = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
        if (what == 0) {
          const std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, now + 2);
          std::vector<std::uint8_t> dst(static_cast<std::size_t>(n) + 1);
          if (a.Take(dst.data(), n) != std::min(n, now)) Fail("Take beside a room", op);
          if (!std::equal(ma.content.begin(), ma.content.begin() + std::min(n, now), dst.begin())) {
            Fail("Take bytes beside a room", op);
          }
          ma.content.erase(ma.content.begin(), ma.content.begin() + std::min(n, now));
        } else if (what == 1) {
          a.SetLength(0);
          ma.content.clear();
        } else if (what == 2) {
          a.Discard(in.ConsumeIntegralInRange<std::int32_t>(0, now + 2));
          ma.content.resize(static_cast<std::size_t>(a.GetLength()));
          a.Peek(ma.content.data(), a.GetLength());
        } else {
          const std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, ma.maxSize + 10);
          const auto src = bytes(n);
          Tracked(ma.maxSize, op, [&] { a.Append(src.data(), n); });
          ma.AppendBytes(src.data(), n);
          if (n > 0) {  // Moved to a block of its own, whatever it fitted in.
            ma.capacity = -1;
            ma.attached = false;
          }
        }
      }
      // The writer fills the room from the front, the first run first.
      const std::int32_t written = in.ConsumeIntegralInRange<std::int32_t>(0, count);
      const auto src = bytes(written);
      const std::int32_t first = std::min(written, room.firstSize);
      if (first > 0) std::memcpy(room.first, src.data(), static_cast<std::size_t>(first));
      if (written > first) {
        std::memcpy(room.second, src.data() + first, static_cast<std::size_t>(written - first));
      }
      Tracked(ma.maxSize, op, [&] { a.Commit(written); });
      if (a.IsReserved()) Fail("still reserved after Commit", op);
      ma.AppendBytes(src.data(), written);
      if (ma.capacity >= 0 && ma.Length() > ma.capacity) Fail("commit past the capacity", op);
      break;
    }
    case 20: {  // Take the front, use the buffer meanwhile as the receiver would, end the take.
      const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-2, len + 10);
      CByteBuffer::Reservation runs;
      const std::int32_t n = a.BeginTake(count, runs);
      if (n != std::max(0, std::min(count, len))) Fail("BeginTake count", op);
      if (n == 0) {
        if (a.IsTaking()) Fail("an empty take left open", op);
        break;
      }
      if (runs.firstSize + runs.secondSize != n ||
          (runs.secondSize > 0) != (runs.second != nullptr)) {
        Fail("BeginTake runs", op);
      }
      const std::vector<std::uint8_t> given(ma.content.begin(), ma.content.begin() + n);
      std::int32_t left = n;  // how many of them are still the model's front
      const auto dropFront = [&](std::int32_t k) {
        ma.content.erase(ma.content.begin(), ma.content.begin() + k);
        left -= std::min(left, k);
      };
      // The maximum's drops take the oldest bytes, the take's first.
      const auto appendModel = [&](const std::uint8_t* src, std::int32_t k) {
        const std::int32_t before = ma.Length();
        ma.AppendBytes(src, k);
        left -= std::min(left, before + k - ma.Length());
      };
      // After an append or a room: the content may have moved to a block of its own (where
      // it met the take's bytes) or grown; an attached block it stayed in kept its size.
      const auto settle = [&] {
        if (!(ma.attached && a.IsAttached())) {
          ma.attached = false;
          ma.capacity = -1;
        }
      };
      const std::int32_t meanwhile = in.ConsumeIntegralInRange<std::int32_t>(0, 4);
      for (std::int32_t k = 0; k < meanwhile; ++k) {
        const std::int32_t now = ma.Length();
        const std::int32_t what = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
        if (what == 0) {
          a.SetLength(0);
          ma.content.clear();
          left = 0;
        } else if (what == 1) {
          const std::int32_t d = in.ConsumeIntegralInRange<std::int32_t>(0, now + 2);
          a.Discard(d);
          dropFront(std::min(d, now));
        } else if (what == 2) {
          const std::int32_t m = in.ConsumeIntegralInRange<std::int32_t>(0, ma.maxSize + 10);
          const auto src = bytes(m);
          Tracked(ma.maxSize, op, [&] { a.Append(src.data(), m); });
          appendModel(src.data(), m);
          if (m > 0) settle();
        } else {
          const std::int32_t m = in.ConsumeIntegralInRange<std::int32_t>(1, ma.maxSize);
          CByteBuffer::Reservation room;
          // Refused also where the room would meet the take's bytes.
          if (Tracked(ma.maxSize, op, [&] { return a.Reserve(m, room); })) {
            if (now + m > ma.maxSize) Fail("Reserve past the maximum beside a take", op);
            const auto src = bytes(m);
            const std::int32_t first = std::min(m, room.firstSize);
            std::memcpy(room.first, src.data(), static_cast<std::size_t>(first));
            if (m > first) {
              std::memcpy(room.second, src.data() + first, static_cast<std::size_t>(m - first));
            }
            Tracked(ma.maxSize, op, [&] { a.Commit(m); });
            appendModel(src.data(), m);
            settle();
          }
        }
        // The take's bytes are as they were given, whatever happened.
        if (!std::equal(given.begin(), given.begin() + runs.firstSize, runs.first) ||
            !std::equal(given.begin() + runs.firstSize, given.end(), runs.second)) {
          Fail("a take's bytes changed before it ended", op);
        }
      }
      a.EndTake();
      if (a.IsTaking()) Fail("still taking after EndTake", op);
      dropFront(left);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  g_takenRegion = nullptr;
  CByteBuffer a;
  CByteBuffer b;
  Model ma;
  Model mb;
  // Small maximum sizes so that trimming and the growth cap are reached.
  ma.maxSize = in.ConsumeIntegralInRange<std::int32_t>(1, 200);
  mb.maxSize = in.ConsumeIntegralInRange<std::int32_t>(1, 200);
  a.SetMaxSize(ma.maxSize);
  b.SetMaxSize(mb.maxSize);
  for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
    RunOne(in, a, ma, b, mb, g_arena, op);
    CheckEqual(a, ma, op);
    CheckEqual(b, mb, op);
  }
  return 0;
}
