// udpport against socat, a UDP tool we did not write, where it is installed (.ci/run
// installs it). Without socat every test here says so and is skipped; the project's own
// peer covers the same behaviour in UdpportTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/UdpportHarness.h"

namespace {

using ::testing::HasSubstr;
using namespace udpport_test;

class UdpportInteropTest : public UdpportFixture {
 protected:
  void SetUp() override {
    if (std::system("command -v socat >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "socat is not installed: the interoperability tests need it "
                      "(apt-get install socat)";
    }
    UdpportFixture::SetUp();
  }
};

// A socat with a UDP socket bound to `localPort` that sends what is written to it to
// udpport's receive port and prints what comes back.
class SocatPeer {
 public:
  SocatPeer(int localPort, int udpportPort)
      : child_({"socat", "-d", "-d", "-b", "65536", "-",
                "UDP:127.0.0.1:" + PortText(udpportPort) + ",sourceport=" + PortText(localPort)}) {}

  // Its socket is bound once it starts its transfer loop.
  bool Ready() { return child_.WaitForErr("starting data transfer loop"); }
  Child& Process() { return child_; }

 private:
  Child child_;
};

TEST_F(UdpportInteropTest, TextBothWaysWithSocat) {
  Child udpport(With({}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  SocatPeer peer(peerPort_, udpportPort_);
  ASSERT_TRUE(peer.Ready()) << peer.Process().Err();

  peer.Process().Write("hello from socat");
  EXPECT_TRUE(udpport.WaitForOut("[127.0.0.1] hello from socat\n")) << udpport.Out();
  udpport.Write("answer from udpport\n");
  EXPECT_TRUE(peer.Process().WaitForOut("answer from udpport")) << peer.Process().Out();

  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
}

TEST_F(UdpportInteropTest, EchoToASocatBoundToTheSendPort) {
  Child udpport(With({"--echo", "--raw", "--target", ""}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  SocatPeer peer(peerPort_, udpportPort_);
  ASSERT_TRUE(peer.Ready()) << peer.Process().Err();

  const std::string bytes = AllByteValues();
  peer.Process().Write(bytes);
  EXPECT_TRUE(peer.Process().WaitFor([&] { return peer.Process().Out().size() >= bytes.size(); }));
  EXPECT_EQ(peer.Process().Out(), bytes);
  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
}

TEST_F(UdpportInteropTest, FileToASocatReceiver) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>((i * 7919) % 251);
  const std::string path = TempFile("interop-file", content);
  Child receiver({"socat", "-d", "-d", "-u", "-b", "65536",
                  "UDP-RECV:" + PortText(peerPort_) + ",bind=127.0.0.1", "-"});
  ASSERT_TRUE(receiver.WaitForErr("starting data transfer loop")) << receiver.Err();

  Child udpport(With({"--send-file", path, "--chunk", "1000", "--rate", "1000", "--linger", "0"}));
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("sent 20000 bytes in 20 datagrams"));
  EXPECT_TRUE(receiver.WaitFor([&] { return receiver.Out().size() >= content.size(); }));
  EXPECT_EQ(receiver.Out(), content);
  std::filesystem::remove(path);
}

}  // namespace
