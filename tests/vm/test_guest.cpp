// The guest harness itself: the console's shell outlives the background
// jobs the tests start (the server among them), which end while it waits
// for the next command.
#include <gtest/gtest.h>

#include <string>

#include "tests/vm/guest.h"

TEST(GuestHarness, BackgroundJobsEndingLeaveTheConsoleShell) {
  vmguest::Guest guest;
  ASSERT_TRUE(guest.boot({}, {})) << guest.error();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    const size_t mark = guest.console().size();
    // Orphaned at once; it ends just after its line, while the shell reads.
    ASSERT_EQ(guest.run("(sleep 0.2; echo @@job-ending >/dev/ttyS0) &", nullptr, 30000), 0) << guest.diagnostics();
    ASSERT_TRUE(guest.waitConsole("@@job-ending", mark, 30000)) << guest.diagnostics();
    std::string output;
    ASSERT_EQ(guest.run("echo alive", &output, 30000), 0) << guest.diagnostics();
    EXPECT_EQ(output, "alive\n");
  }
  EXPECT_EQ(guest.console().find("@@shell-ended"), std::string::npos) << guest.diagnostics();
}
