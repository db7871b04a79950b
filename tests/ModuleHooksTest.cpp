#include "Port/Platform/ModuleHooks.h"

#include <gtest/gtest.h>

namespace {

using port::platform::ModuleRecord;

// The loader runs each hook once; should either run again, it must change nothing.
TEST(ModuleHooks, EachHookTakesEffectOnce) {
  ModuleRecord record;
  EXPECT_FALSE(record.registered);
  port::platform::UnregisterModule(record);  // Not registered yet: nothing to undo.
  EXPECT_EQ(0, record.unregistrations);

  EXPECT_TRUE(port::platform::RegisterModule(record));
  EXPECT_TRUE(port::platform::RegisterModule(record));
  EXPECT_TRUE(record.registered);
  EXPECT_EQ(1, record.registrations);

  port::platform::UnregisterModule(record);
  port::platform::UnregisterModule(record);
  EXPECT_FALSE(record.registered);
  EXPECT_EQ(1, record.unregistrations);
}

}  // namespace
