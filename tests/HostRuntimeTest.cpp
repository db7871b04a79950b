// CreatePort refuses a host whose configuration reader lives in a module on another C
// runtime's heap: the reader's strings would be allocated on that heap and freed on the
// plug-in's. A reader on msvcrt, as the test program's own, gets a port.
#include <UDP/CreatePort.h>

#include <gtest/gtest.h>

#include <malloc.h> /* _get_heap_handle() */

#include <cstdint>
#include <memory>

#include "tests/LoadSupport.h"
#include "tests/host/OtherRuntimeConfig.h"

namespace {

TEST(HostRuntime, ReaderOnAnotherRuntimesHeapGetsNoPort) {
  // The fixture's premise: UCRT keeps a heap of its own beside msvcrt's.
  ASSERT_NE(OtherRuntimeHeap(), _get_heap_handle());
  EXPECT_EQ(CreatePort(OtherRuntimeConfigReader()), nullptr);
}

TEST(HostRuntime, ReaderOnMsvcrtGetsAPort) {
  load::TableConfig config;
  config.ints["ReceivePort"] = 0;
  std::unique_ptr<CPort> port(CreatePort(&config));
  EXPECT_NE(port, nullptr);
}

}  // namespace
