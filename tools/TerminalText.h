// Received bytes made safe to show on a terminal.
//
// Control bytes would move the cursor or change colours, and bytes that are not UTF-8 would
// be shown as the terminal pleases (or upset its decoder for the characters after them), so
// both are shown as \xNN. Tabs, line ends and well-formed UTF-8 pass unchanged; a backslash
// passes too, so \xNN in the output is ambiguous only where the payload itself spelt it.
#ifndef TOOLS_TERMINALTEXT_H
#define TOOLS_TERMINALTEXT_H

#include <cstdint>
#include <span>
#include <string>

namespace udpport {

std::string TerminalSafe(std::span<const std::uint8_t> bytes);

}  // namespace udpport

#endif  // TOOLS_TERMINALTEXT_H
