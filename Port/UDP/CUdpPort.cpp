#include "Port/UDP/CUdpPort.h"

#include <cstring>

#include <UDP/CPortConfig.h>

namespace sockets = port::platform::sockets;

CUdpPort::CUdpPort(const std::string& target, std::int32_t sendPort, std::int32_t receivePort)
    : sendPort_(sendPort), receivePort_(receivePort), target_(target) {
  libraryStarted_ = sockets::StartLibrary();
  // A reader may take large datagrams from the socket itself, where the system tells a
  // datagram's size before it is taken: only one that fits whole goes into a destination.
  if (sockets::PeeksDatagramSize()) {
    SetReaderReceive(&CUdpPort::ReceiveForReader);
  }
}

CUdpPort::~CUdpPort() {
  // The receiver thread must be gone before any member it touches, and before the base part
  // whose OnDataReceived it calls.
  ShutdownSocket();
  if (libraryStarted_) {
    sockets::StopLibrary();
  }
}

bool CUdpPort::IsOpen() { return open_.load(std::memory_order_acquire); }

bool CUdpPort::IsActive() { return open_.load(std::memory_order_acquire); }

bool CUdpPort::Open() {
  if (open_.load(std::memory_order_acquire)) {
    return true;
  }
  // The hook is in place before the receiver thread starts: a datagram received before it
  // would stay staged until the next one came, and reach a data handler joined to it.
  SetHookContext(this);
  SetReceiveHook(&DeliverStaged);
  const bool opened = OpenSocket(receivePort_, nullptr, nullptr);
  open_.store(opened, std::memory_order_release);
  return opened;
}

bool CUdpPort::Close() {
  open_.store(false, std::memory_order_release);
  ClearReceiveBuffer();
  return true;
}

bool CUdpPort::Send(const std::uint8_t* data, std::int32_t count) {
  if (data == nullptr || count < 1) {
    return false;
  }
  if (target_.empty()) {
    // Back to the last sender, at the send port (not the port it sent from). Before any
    // datagram arrived this is 0.0.0.0, which SendTo refuses.
    char sender[kPeerTextSize] = {};
    std::int32_t senderPort = 0;
    GetLastSender(sender, kPeerTextSize, &senderPort);
    return SendTo(data, count, sendPort_, sender) == count;
  }
  return SendTo(data, count, sendPort_, target_.c_str()) == count;
}

const char* CUdpPort::GetPeerAddress() {
  // Formatted aside and copied only when it differs: a caller on another thread that is
  // reading the text from an earlier call (a data handler and a host thread, say) never sees
  // it cleared or half rewritten while the sender stays the same.
  char text[kPeerTextSize] = {};
  std::int32_t senderPort = 0;
  GetLastSender(text, kPeerTextSize, &senderPort);
  CLockSectionGuard hold(udpLock_);
  if (std::memcmp(peerText_, text, sizeof(text)) != 0) {
    std::memcpy(peerText_, text, sizeof(text));
  }
  return peerText_;
}

void CUdpPort::LoadConfig(CPortConfig* config) {
  // A null reader has nothing to give: the settings stay as they are.
  if (config == nullptr) {
    return;
  }
  target_ = config->GetString("TargetIP", target_.c_str());
  sendPort_ = config->GetInt("SendPort", sendPort_);
  receivePort_ = config->GetInt("ReceivePort", receivePort_);
}
