// Where udpport sends, as typed and as used: IPv4 text in any form inet_aton reads
// ("127.1", "0177.0.0.01", "0x7f.0.0.1") becomes the dotted quad it stands for, and a host
// name is looked up here (IPv4, getaddrinfo), so that the plug-in is always handed a dotted
// quad and the user is shown the address that is really used.
#ifndef TOOLS_TARGETADDRESS_H
#define TOOLS_TARGETADDRESS_H

#include <cstdint>
#include <optional>
#include <string>

namespace udpport {

// The dotted quad of IPv4 text as inet_aton reads it, or nothing. A blank ends the text, as
// it does for the plug-in.
[[nodiscard]] std::optional<std::string> DottedQuad(const std::string& text);

// True for text that can be sent to as the plug-in reads it: IPv4 text, but neither
// 255.255.255.255 (which the plug-in refuses, in any spelling) nor 0.0.0.0 (no host); or
// empty text, which makes the port answer the last sender.
[[nodiscard]] bool IsTargetText(const std::string& text);

// True for text shaped as a host name: letters, digits, '-' and '.', in labels of 1 to 63
// characters, the last of which begins with a letter (so that "1.2.3.4.5" or "0xffffffff"
// is a bad address, not a name).
[[nodiscard]] bool IsHostName(const std::string& text);

// True for a number alone ("9000"), which inet_aton would take for an address.
[[nodiscard]] bool IsBareNumber(const std::string& text);

class TargetAddress {
 public:
  // Makes `typed` (IPv4 text, a host name, or empty for the last sender) the address to use.
  // Answers false with `error` set when a name cannot be resolved to an address to send to.
  [[nodiscard]] bool Resolve(const std::string& typed, std::string* error);

  // The dotted quad for the plug-in; empty for the last sender.
  const std::string& Address() const { return address_; }
  // "127.0.0.1:9000", "127.0.0.1:9000 (localhost)" for a name, or the last sender.
  std::string Shown(std::int32_t port) const;

 private:
  std::string address_;
  std::string name_;  // the host name typed, empty for an address
};

}  // namespace udpport

#endif  // TOOLS_TARGETADDRESS_H
