// The inactivity rule of a device in use, on a test clock: each script is a
// row of steps, each step a call and the report it must give.
#include "calvixd/driver/inactivitymark.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Runs CInactivityMark through scripted rows on a test clock in milliseconds. Each Script gives a
// time-out in seconds and builds a fresh mark. Each Step makes one call through Apply at its
// nowMs, then checks two things at that same tick: the report the call returned and TimeToMark.
// Apply maps the Call tag to the matching method, and Start, which reports nothing, counts as
// None. A report is expected once per edge: repeated Checks after Inactive give None, and so does
// further activity after Active.
enum class Call { Start, Activity, SetTimeout, Check };

struct Step {
    Call call;
    uint32_t nowMs;
    uint32_t seconds; // SetTimeout only
    InactivityReport report;
    // Milliseconds TimeToMark must give right after the call, or -1 where no mark is pending: the
    // time-out is 0, or the mark was already reported. Example: Start at 1000 with 5 s gives 5000,
    // and a Check at 5999 leaves 1.
    int64_t timeToMark; // after the call
};

struct Script {
    const char* name;
    uint32_t timeout;
    std::vector<Step> steps;
};

const InactivityReport NONE = InactivityReport::None;
const InactivityReport INACTIVE = InactivityReport::Inactive;
const InactivityReport ACTIVE = InactivityReport::Active;

// Start returns nothing, so NONE stands for its report; the return after the switch is reached
// only for a value outside the enum.
InactivityReport Apply(CInactivityMark* mark, const Step& step)
{
    switch (step.call) {
    case Call::Start: mark->Start(step.nowMs); return NONE;
    case Call::Activity: return mark->OnActivity(step.nowMs);
    case Call::SetTimeout: return mark->SetTimeout(step.seconds, step.nowMs);
    case Call::Check: return mark->Check(step.nowMs);
    }
    return NONE;
}

} // namespace

TEST(InactivityMark, Scripts)
{
    // In the wrap row, Start at 0xFFFFFF00 and a Check at 0x100 are 0x100 + 0x100 = 0x200 ms apart
    // once the 32-bit tick wraps, so 7200000 - 0x200 remain. In the change row, a 30 s time-out
    // set at 50000 ms is already used up, so TimeToMark is 0 and the next Check reports Inactive;
    // shortening it to 10 s afterward gives no new report.
    const Script scripts[] = {
        {"silence reaches the time-out at its exact edge, once",
         5,
         {{Call::Start, 1000, 0, NONE, 5000},
          {Call::Check, 5999, 0, NONE, 1},
          {Call::Check, 6000, 0, INACTIVE, -1},
          {Call::Check, 9000, 0, NONE, -1},
          {Call::Activity, 9500, 0, ACTIVE, 5000},
          {Call::Activity, 9600, 0, NONE, 5000}}},
        {"off, then on again: the next mark follows the new time-out",
         5,
         {{Call::Start, 0, 0, NONE, 5000},
          {Call::Check, 5000, 0, INACTIVE, -1},
          {Call::SetTimeout, 6000, 0, ACTIVE, -1},
          {Call::Check, 40000, 0, NONE, -1},
          {Call::SetTimeout, 41000, 5, NONE, 5000},
          {Call::Check, 45999, 0, NONE, 1},
          {Call::Check, 46000, 0, INACTIVE, -1}}},
        {"off while active reports nothing; on again counts from then",
         5,
         {{Call::Start, 0, 0, NONE, 5000},
          {Call::SetTimeout, 1000, 0, NONE, -1},
          {Call::SetTimeout, 30000, 5, NONE, 5000},
          {Call::Check, 34999, 0, NONE, 1},
          {Call::Check, 35000, 0, INACTIVE, -1}}},
        {"a change between two time-outs keeps the count",
         60,
         {{Call::Start, 0, 0, NONE, 60000},
          {Call::SetTimeout, 50000, 30, NONE, 0},
          {Call::Check, 50000, 0, INACTIVE, -1},
          {Call::SetTimeout, 51000, 10, NONE, -1}}},
        {"a connection without a time-out, then one is set",
         0,
         {{Call::Start, 0, 0, NONE, -1},
          {Call::Check, 100000, 0, NONE, -1},
          {Call::SetTimeout, 100000, 2, NONE, 2000},
          {Call::Activity, 101000, 0, NONE, 2000},
          {Call::Check, 103000, 0, INACTIVE, -1}}},
        {"a new connection starts active, whatever the last one ended with",
         1,
         {{Call::Start, 0, 0, NONE, 1000},
          {Call::Check, 1000, 0, INACTIVE, -1},
          {Call::Start, 2000, 0, NONE, 1000},
          {Call::Check, 2999, 0, NONE, 1}}},
        {"across the wrap of the tick",
         7200,
         {{Call::Start, 0xFFFFFF00u, 0, NONE, 7200000},
          {Call::Check, 0x00000100u, 0, NONE, 7200000 - 0x200},
          {Call::Check, 0xFFFFFF00u + 7200000u, 0, INACTIVE, -1}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // A fresh mark per script, so no state carries from one row to the next; the scoped traces
        // name the script and step in any failure.
        CInactivityMark mark(script.timeout);
        for (size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = script.steps[i];
            EXPECT_EQ(Apply(&mark, step), step.report);
            EXPECT_EQ(mark.TimeToMark(step.nowMs), step.timeToMark);
        }
    }
}
