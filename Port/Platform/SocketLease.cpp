// Socket's ownership and leases (Socket.h), the same on every system; the system calls
// are the back end's.
#include "Port/Platform/Socket.h"

namespace port::platform {

Socket::~Socket() {
  if (descriptor_ == sockets::kInvalidDescriptor) {
    return;
  }
  if (abandoned_.load(std::memory_order_relaxed)) {
    sockets::Forget(descriptor_);
  } else {
    sockets::Close(descriptor_);
  }
}

bool Socket::Open() {
  if (IsOpen()) {
    return true;
  }
  descriptor_ = sockets::CreateUdp();
  return IsOpen();
}

void Socket::ShutDown() {
  // Before the system's shutdown: a look without waiting that comes after either sees this.
  shut_.store(true, std::memory_order_release);
  if (IsOpen() && !abandoned_.load(std::memory_order_relaxed)) {
    // A failure leaves nothing to undo; the receiver then ends on its own error.
    sockets::Shutdown(descriptor_);
  }
}

std::int32_t Socket::ReceiveQueued(sockets::ReceiveSlot* slots, std::int32_t count) {
  if (count >= 1 && shut_.load(std::memory_order_acquire)) {
    slots[0].count = 0;
    slots[0].datagramSize = 0;
    slots[0].sender = SocketAddress{};
    return 1;
  }
  return sockets::ReceiveQueued(descriptor_, slots, count);
}

bool Socket::WaitReadable() {
  return shut_.load(std::memory_order_acquire) || sockets::WaitReadable(descriptor_);
}

void Socket::WaitUntilUnused() {
  std::unique_lock<std::mutex> lock(usersMutex_);
  unused_.wait(lock, [this] { return users_ == 0; });
}

void Socket::AddUser() {
  const std::lock_guard<std::mutex> lock(usersMutex_);
  ++users_;
}

void Socket::RemoveUser() {
  const std::lock_guard<std::mutex> lock(usersMutex_);
  if (--users_ == 0) {
    unused_.notify_all();
  }
}

Socket::Lease& Socket::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    socket_ = other.socket_;
    other.socket_ = nullptr;
  }
  return *this;
}

void Socket::Lease::Return() {
  if (socket_ != nullptr) {
    socket_->RemoveUser();
    socket_ = nullptr;
  }
}

}  // namespace port::platform
