// The hub request schedule: who is refused, who runs next. Each case is a
// script of steps on one schedule, with what each step must give.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ovusbd/usb/hubschedule.h"

namespace {

struct Step {
  char op;  // 'a' admit, 'n' next, 'd' done
  uint16_t connection;  // a: the job's; n: the expected job's (0: none may start)
  uint32_t address;
  int tag;     // a: the new job's; n: the expected job's; d: the finished job's
  int result;  // a: 0 or -EBUSY
};

struct Case {
  const char* what;
  HubScheduleLimits limits;
  std::vector<Step> steps;
};

void* tagged(int tag) { return reinterpret_cast<void*>(static_cast<uintptr_t>(tag)); }

TEST(HubSchedule, Table) {
  const Case cases[] = {
      {"one connection's requests for one device run one at a time, in order",
       {8, 2, 16, 128},
       {{'a', 1, 11, 1, 0}, {'a', 1, 11, 2, 0}, {'a', 1, 11, 3, 0},
        {'n', 1, 11, 1, 0}, {'n', 0, 0, 0, 0},
        {'d', 0, 0, 1, 0}, {'n', 1, 11, 2, 0}, {'n', 0, 0, 0, 0},
        {'d', 0, 0, 2, 0}, {'n', 1, 11, 3, 0}}},
      {"its requests for two devices run side by side, up to its share of threads",
       {8, 2, 16, 128},
       {{'a', 1, 11, 1, 0}, {'a', 1, 12, 2, 0}, {'a', 1, 13, 3, 0},
        {'n', 1, 11, 1, 0}, {'n', 1, 12, 2, 0}, {'n', 0, 0, 0, 0},
        {'d', 0, 0, 2, 0}, {'n', 1, 13, 3, 0}}},
      {"a newcomer goes ahead of a flood that waits",
       {2, 2, 16, 128},
       {{'a', 1, 11, 1, 0}, {'a', 1, 12, 2, 0}, {'a', 1, 11, 3, 0}, {'a', 1, 12, 4, 0},
        {'n', 1, 11, 1, 0}, {'n', 1, 12, 2, 0},
        {'a', 2, 21, 5, 0}, {'n', 0, 0, 0, 0},  // every thread busy
        {'d', 0, 0, 1, 0}, {'n', 2, 21, 5, 0},  // not the flood's 3
        {'d', 0, 0, 2, 0}, {'n', 1, 11, 3, 0}}},
      {"a flood holds at most its share of threads, the rest serve others",
       {3, 2, 16, 128},
       {{'a', 1, 11, 1, 0}, {'a', 1, 12, 2, 0}, {'a', 1, 13, 3, 0},
        {'n', 1, 11, 1, 0}, {'n', 1, 12, 2, 0}, {'n', 0, 0, 0, 0},
        {'a', 2, 21, 4, 0}, {'n', 2, 21, 4, 0}}},
      {"a connection's share of places: one more is refused, others are not",
       {8, 2, 3, 128},
       {{'a', 1, 11, 1, 0}, {'a', 1, 11, 2, 0}, {'a', 1, 12, 3, 0}, {'a', 1, 13, 4, -EBUSY},
        {'a', 2, 11, 5, 0},
        {'n', 1, 11, 1, 0}, {'d', 0, 0, 1, 0}, {'a', 1, 13, 6, 0}}},
      {"all connections together: one more is refused until one is done",
       {8, 2, 2, 4},
       {{'a', 1, 11, 1, 0}, {'a', 1, 11, 2, 0}, {'a', 2, 21, 3, 0}, {'a', 3, 31, 4, 0},
        {'a', 4, 41, 5, -EBUSY},
        {'n', 1, 11, 1, 0}, {'d', 0, 0, 1, 0}, {'a', 4, 41, 6, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HubSchedule schedule{c.limits, {}, 0};
    std::vector<HubJob> running;
    int number = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++number));
      if (s.op == 'a') {
        EXPECT_EQ(hubScheduleAdmit(&schedule, HubJob{s.connection, s.address, nullptr, tagged(s.tag), 0}), s.result);
      } else if (s.op == 'n') {
        HubJob job{};
        const bool started = hubScheduleNext(&schedule, &job);
        EXPECT_EQ(started, s.connection != 0);
        if (started && s.connection != 0) {
          EXPECT_EQ(job.connectionId, s.connection);
          EXPECT_EQ(job.address, s.address);
          EXPECT_EQ(job.request, tagged(s.tag));
          running.push_back(job);
        }
      } else {
        auto it = std::find_if(running.begin(), running.end(),
                               [&](const HubJob& j) { return j.request == tagged(s.tag); });
        ASSERT_NE(it, running.end());
        hubScheduleDone(&schedule, *it);
      }
    }
  }
}

// Every admitted job starts once and only once, whatever the order of
// finishing, and the counts come back to zero.
TEST(HubSchedule, EveryAdmittedJobRunsOnce) {
  HubSchedule schedule{{3, 2, 10, 20}, {}, 0};
  int admitted = 0;
  for (int tag = 1; tag <= 30; ++tag) {
    if (hubScheduleAdmit(&schedule, HubJob{uint16_t(1 + tag % 3), uint32_t(10 + tag % 2), nullptr, tagged(tag), 0}) ==
        0) {
      ++admitted;
    }
  }
  EXPECT_EQ(admitted, 20);
  std::vector<int> started;
  std::vector<HubJob> running;
  HubJob job{};
  while (true) {
    while (hubScheduleNext(&schedule, &job)) running.push_back(job);
    EXPECT_LE(running.size(), 3u);
    if (running.empty()) break;
    // Finish the newest first, to shuffle the order.
    started.push_back(int(reinterpret_cast<uintptr_t>(running.back().request)));
    hubScheduleDone(&schedule, running.back());
    running.pop_back();
  }
  EXPECT_EQ(started.size(), size_t(admitted));
  std::sort(started.begin(), started.end());
  EXPECT_EQ(std::unique(started.begin(), started.end()), started.end());
  EXPECT_EQ(hubScheduleRunning(&schedule), 0u);
  EXPECT_EQ(hubScheduleWaiting(&schedule), 0u);
}

}  // namespace
