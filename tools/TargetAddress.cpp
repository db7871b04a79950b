/*
 * Turns typed text into the IPv4 address to send to and words it for the user. Resolve tries
 * inet_aton first and asks getaddrinfo only when that fails, and both paths store the text Quad
 * makes, so an address has one spelling. The text checks keep no state and Resolve does not call
 * them.
 */
#include "tools/TargetAddress.h"

#include <arpa/inet.h> /* inet_aton(), inet_ntop() */
#include <netdb.h>     /* getaddrinfo() */

#include <algorithm>
#include <cctype>
#include <memory>

namespace udpport {
namespace {

std::string Quad(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool Sendable(in_addr address) {
  return address.s_addr != htonl(INADDR_NONE) && address.s_addr != htonl(INADDR_ANY);
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::optional<std::string> DottedQuad(const std::string& text) {
  in_addr address{};
  if (inet_aton(text.c_str(), &address) == 0) return std::nullopt;
  return Quad(address);
}

bool IsTargetText(const std::string& text) {
  if (text.empty()) return true;
  in_addr address{};
  return inet_aton(text.c_str(), &address) != 0 && Sendable(address);
}

bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t begin = 0;
  std::size_t lastLabel = 0;
  while (begin <= text.size()) {
    // With no dot left, find gives npos, which min cuts to the text's size.
    const std::size_t end = std::min(text.find('.', begin), text.size());
    const std::size_t length = end - begin;
    // A trailing dot (the root) is allowed: "localhost." is a name.
    if (length == 0 && end == text.size() && begin > 0) break;
    if (length == 0 || length > 63) return false;
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (std::isalnum(c) == 0 && c != '-') return false;
    }
    lastLabel = begin;
    // For "a.b" this goes 0, 2, 4, and 4 is past the size of 3, which ends the loop.
    begin = end + 1;
  }
  return std::isalpha(static_cast<unsigned char>(text[lastLabel])) != 0;
}

bool IsBareNumber(const std::string& text) {
  // all_of is true for an empty range, hence the separate test for empty text.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

bool TargetAddress::Resolve(const std::string& typed, std::string* error) {
  // Cleared first, so a failed lookup leaves no earlier target behind; Shown then words it as the
  // last sender.
  name_.clear();
  address_.clear();
  if (typed.empty()) return true;
  if (std::optional<std::string> quad = DottedQuad(typed)) {
    address_ = *quad;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(typed.c_str(), nullptr, &hints, &found);
  // Owns the list before the checks, so every return below frees it.
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  if (status != 0 || list == nullptr) {
    *error = "cannot resolve '" + typed +
             "' to an IPv4 address: " + (status != 0 ? gai_strerror(status) : "no address");
    return false;
  }
  // The AF_INET hint makes this cast valid; only the first result is used.
  const in_addr address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  if (!Sendable(address)) {
    *error = "'" + typed + "' resolves to " + Quad(address) + ", which cannot be sent to";
    return false;
  }
  address_ = Quad(address);
  name_ = typed;
  return true;
}

std::string TargetAddress::Shown(std::int32_t port) const {
  const std::string at = std::to_string(port);
  if (address_.empty()) return "the sender of the last datagram, at port " + at;
  return address_ + ":" + at + (name_.empty() ? "" : " (" + name_ + ")");
}

}  // namespace udpport
