// Settings that make no sense, given to the plug-in the way a host gives them (through
// CreatePort and LoadConfig with a configuration reader): ports outside 0..65535, negative
// ports, empty and malformed targets. Only the low 16 bits of a port count; a target that is
// no dotted quad makes a failed send. Nothing may crash, and nothing is sent anywhere but
// to 127.0.0.1.
#include <UDP/CreatePort.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/LoadSupport.h"

namespace {

struct PortDeleter {
  void operator()(CPort* port) const { delete port; }
};
using PortPtr = std::unique_ptr<CPort, PortDeleter>;

PortPtr Make(load::TableConfig& config) { return PortPtr(CreatePort(&config)); }

// A port that sends to `sendPort` and receives on a port the system picks.
PortPtr MakeWithSendPort(std::int32_t sendPort) {
  load::TableConfig config;
  config.ints["SendPort"] = sendPort;
  config.ints["ReceivePort"] = 0;
  return Make(config);
}

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// Values whose low 16 bits are `low`, from far below 0 to far above 65535.
std::vector<std::int32_t> SameLow16(std::uint16_t low) {
  return {
      static_cast<std::int32_t>(low),
      static_cast<std::int32_t>(low + 65536),
      static_cast<std::int32_t>(low - 65536),
      static_cast<std::int32_t>(low + 65536 * 1000),
      static_cast<std::int32_t>(low - 65536 * 1000),
      static_cast<std::int32_t>(kInt32Min + low),
      static_cast<std::int32_t>(std::int64_t{0x7FFF0000} + low),
  };
}

TEST(BadSettingsTest, ReceivePortOutsideTheRangeBindsItsLow16Bits) {
  const std::uint16_t free = load::FreePort();
  load::PeerSocket peer;
  for (const std::int32_t value : SameLow16(free)) {
    SCOPED_TRACE(value);
    load::TableConfig config;
    config.ints["ReceivePort"] = value;
    PortPtr port = Make(config);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->Open());
    const std::uint8_t byte = 0x5C;
    ASSERT_TRUE(peer.SendTo(free, &byte, 1));
    std::uint8_t got = 0;
    EXPECT_EQ(port->Read(&got, 1, 5000), 1);
    EXPECT_EQ(got, byte);
  }
}

TEST(BadSettingsTest, SendPortOutsideTheRangeSendsToItsLow16Bits) {
  load::PeerSocket peer;
  for (const std::int32_t value : SameLow16(peer.Port())) {
    SCOPED_TRACE(value);
    PortPtr port = MakeWithSendPort(value);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->Open());
    const std::uint8_t byte = 0x3A;
    EXPECT_TRUE(port->Send(&byte, 1));
    std::uint8_t got = 0;
    EXPECT_EQ(peer.Receive(&got, 1, 5000), 1);
    EXPECT_EQ(got, byte);
  }
}

// A send port whose low 16 bits are 0 names no port: the send fails and nothing leaves.
TEST(BadSettingsTest, SendPortWithZeroLow16BitsFailsTheSend) {
  for (const std::int32_t value : SameLow16(0)) {
    SCOPED_TRACE(value);
    PortPtr port = MakeWithSendPort(value);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->Open());
    const std::uint8_t byte = 1;
    EXPECT_FALSE(port->Send(&byte, 1));
  }
}

// Targets that convert to no address, or to one that may not be sent to: each send fails
// and the peer listening at the send port hears nothing. (Texts that the system's converter
// might read as an address off this machine, such as "1.2.3", are left out on purpose.)
TEST(BadSettingsTest, MalformedTargetFailsEverySend) {
  load::PeerSocket peer;
  const std::string texts[] = {
      "abc", "0.0.0.0",   "127.0.0.256", "999.0.0.1", "127.0.0.1abc",
      "-1",  "1.2.3.4.5", "127.0.0.1.",  "..",        std::string(100000, '7'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    load::TableConfig config;
    config.texts["TargetIP"] = text;
    config.ints["SendPort"] = peer.Port();
    config.ints["ReceivePort"] = 0;
    PortPtr port = Make(config);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->Open());
    const std::uint8_t byte = 2;
    EXPECT_FALSE(port->Send(&byte, 1));
    // The same through LoadConfig on a port made with a good target.
    load::TableConfig good;
    good.ints["SendPort"] = peer.Port();
    good.ints["ReceivePort"] = 0;
    PortPtr second = Make(good);
    ASSERT_TRUE(second->Open());
    second->LoadConfig(&config);
    EXPECT_FALSE(second->Send(&byte, 1));
  }
  std::uint8_t got = 0;
  EXPECT_EQ(peer.Receive(&got, 1, 50), -1) << "a malformed target reached the peer";
}

// An empty target sends back to the last sender's address, at the send port. Before
// anybody sent, there is no sender (0.0.0.0): the send fails.
TEST(BadSettingsTest, EmptyTargetFailsUntilAPeerSentThenAnswersAtTheSendPort) {
  load::PeerSocket listener;  // At the send port.
  load::PeerSocket sender;    // Sends to the port from another port.
  const std::uint16_t receivePort = load::FreePort();
  load::TableConfig config;
  config.texts["TargetIP"] = "";
  config.ints["SendPort"] = listener.Port();
  config.ints["ReceivePort"] = receivePort;
  PortPtr port = Make(config);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Open());
  const std::uint8_t byte = 3;
  EXPECT_FALSE(port->Send(&byte, 1));
  EXPECT_STREQ(port->GetPeerAddress(), "0.0.0.0");

  ASSERT_TRUE(sender.SendTo(receivePort, &byte, 1));
  std::uint8_t got = 0;
  ASSERT_EQ(port->Read(&got, 1, 5000), 1);
  EXPECT_STREQ(port->GetPeerAddress(), "127.0.0.1");
  EXPECT_TRUE(port->Send(&byte, 1));
  EXPECT_EQ(listener.Receive(&got, 1, 5000), 1);
  EXPECT_EQ(sender.Receive(&got, 1, 50), -1) << "answered at the sender's port";
}

TEST(BadSettingsTest, NullConfigAndNullDataAreRefused) {
  EXPECT_EQ(CreatePort(nullptr), nullptr);
  load::TableConfig config;
  config.ints["ReceivePort"] = 0;
  PortPtr port = Make(config);
  ASSERT_NE(port, nullptr);
  port->LoadConfig(nullptr);  // Keeps the settings.
  ASSERT_TRUE(port->Open());
  const std::uint8_t byte = 4;
  EXPECT_FALSE(port->Send(nullptr, 5));
  EXPECT_FALSE(port->Send(&byte, 0));
  EXPECT_FALSE(port->Send(&byte, -1));
  EXPECT_FALSE(port->Send(&byte, std::numeric_limits<std::int32_t>::min()));
  std::uint8_t area[4] = {9, 9, 9, 9};
  EXPECT_EQ(port->Read(area, 0, 10), 0);
  EXPECT_EQ(port->Read(area, -5, 10), 0);
  EXPECT_EQ(port->Read(area, 4, std::numeric_limits<std::int32_t>::min()), 0);
  EXPECT_EQ(area[0], 9);
}

}  // namespace
