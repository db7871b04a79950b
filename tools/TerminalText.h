// Received bytes made safe to show on a terminal.
//
// Control bytes would move the cursor or change colours, and bytes that are not UTF-8 would
// be shown as the terminal pleases (or upset its decoder for the characters after them), so
// both are shown as \xNN. Tabs, line ends and well-formed UTF-8 pass unchanged; a backslash
// is shown as \\, so that \xNN in the output always stands for one byte.
#ifndef TOOLS_TERMINALTEXT_H
#define TOOLS_TERMINALTEXT_H

#include <cstdint>
#include <span>
#include <string>

namespace udpport {

std::string TerminalSafe(std::span<const std::uint8_t> bytes);

// True when `bytes` are well-formed UTF-8 throughout: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsUtf8(std::span<const std::uint8_t> bytes);

}  // namespace udpport

#endif  // TOOLS_TERMINALTEXT_H
