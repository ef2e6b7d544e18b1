/*
 * Keeps the hub requests that wait or run in one vector in arrival order. hubScheduleAdmit appends
 * a job under a fresh id or refuses it, hubScheduleNext marks the best waiting entry running, and
 * hubScheduleDone erases it by that id. Each call reads and changes the shared entries, so the
 * caller serialises them.
 */
#include "ovusbd/usb/hubschedule.h"

#include <errno.h>

namespace {

size_t ofConnection(const HubSchedule* schedule, uint16_t connectionId, bool runningOnly) {
  size_t count = 0;
  for (const HubSchedule::Entry& entry : schedule->entries) {
    // With runningOnly, only running entries are counted; otherwise waiting ones count too.
    if (entry.job.connectionId == connectionId && (entry.running || !runningOnly)) ++count;
  }
  return count;
}

}  // namespace

int hubScheduleAdmit(HubSchedule* schedule, const HubJob& job) {
  // Both limits are checked before anything is stored, so a refusal leaves the schedule unchanged.
  if (schedule->entries.size() >= schedule->limits.total ||
      ofConnection(schedule, job.connectionId, false) >= schedule->limits.perConnection) {
    return -EBUSY;
  }
  schedule->entries.push_back(HubSchedule::Entry{job, false});
  schedule->entries.back().job.id = ++schedule->lastId;
  return 0;
}

bool hubScheduleNext(HubSchedule* schedule, HubJob* job) {
  if (hubScheduleRunning(schedule) >= schedule->limits.threads) return false;
  HubSchedule::Entry* chosen = nullptr;
  size_t chosenRunning = 0;
  std::vector<HubSchedule::Entry>& entries = schedule->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    HubSchedule::Entry& candidate = entries[i];
    if (candidate.running) continue;
    // Only the oldest of its connection and device may go, and only once
    // the one before it is done: any earlier entry of theirs, running or
    // not, holds it back.
    bool blocked = false;
    // Any earlier entry with the same connection and address blocks the candidate, whether it runs
    // or waits, which keeps their order.
    for (size_t j = 0; j < i && !blocked; ++j) {
      blocked = entries[j].job.connectionId == candidate.job.connectionId &&
                entries[j].job.address == candidate.job.address;
    }
    if (blocked) continue;
    const size_t running = ofConnection(schedule, candidate.job.connectionId, true);
    if (running >= schedule->limits.threadsPerConnection) continue;
    // Strict less keeps the earliest candidate on a tie: if connection A has 2 running and B has
    // 0, B's oldest waiting entry wins over A's older one.
    if (!chosen || running < chosenRunning) {
      chosen = &candidate;
      chosenRunning = running;
    }
  }
  if (!chosen) return false;
  chosen->running = true;
  *job = chosen->job;
  return true;
}

void hubScheduleDone(HubSchedule* schedule, const HubJob& job) {
  std::vector<HubSchedule::Entry>& entries = schedule->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only a running entry with the id matches; an unknown id changes nothing.
    if (entries[i].running && entries[i].job.id == job.id) {
      entries.erase(entries.begin() + static_cast<long>(i));
      return;
    }
  }
}

size_t hubScheduleRunning(const HubSchedule* schedule) {
  size_t count = 0;
  for (const HubSchedule::Entry& entry : schedule->entries) count += entry.running;
  return count;
}

size_t hubScheduleWaiting(const HubSchedule* schedule) {
  return schedule->entries.size() - hubScheduleRunning(schedule);
}
