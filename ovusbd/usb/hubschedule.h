// Which hub request runs next, and which are refused at once. Port status,
// port power and hub-class requests of every client share a few threads
// (hubports.cpp); a hub answers one request at a time and may take up to
// its time-out (2 s) for each, so a client that floods them must not take
// the threads, or the places in the queue, from the others:
//
//   - a connection has at most `perConnection` requests waiting or running,
//     and all connections together at most `total`; one more is refused;
//   - at most `threads` run at once, of them at most `threadsPerConnection`
//     of one connection;
//   - one connection's requests for one device run one at a time, in the
//     order they came;
//   - a free thread takes the oldest waiting request of the connection with
//     the fewest running, so a newcomer goes ahead of a flood.
//
// Pure: no threads, no locks, no time; the caller serialises the calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct HubScheduleLimits {
  uint32_t threads;
  uint32_t threadsPerConnection;
  uint32_t perConnection;
  uint32_t total;
};

// One request; `run` and `request` are the caller's, carried along. `id`
// is the schedule's, given at admission: the job's identity, since the
// request may be freed (and its memory reused) before the job is done.
struct HubJob {
  uint16_t connectionId;
  uint32_t address;
  void (*run)(void* request);
  void* request;
  uint64_t id;
};

struct HubSchedule {
  HubScheduleLimits limits;
  struct Entry {
    HubJob job;
    bool running;
  };
  std::vector<Entry> entries;  // arrival order; at most limits.total
  uint64_t lastId;
};

// Takes the job in to wait: 0, or -EBUSY (nothing kept) when its connection
// or all connections together have as many as they may.
int hubScheduleAdmit(HubSchedule* schedule, const HubJob& job);

// The next job to start, marked running; false when none may start now.
bool hubScheduleNext(HubSchedule* schedule, HubJob* job);

// The running job (by its id) is done and forgotten.
void hubScheduleDone(HubSchedule* schedule, const HubJob& job);

size_t hubScheduleRunning(const HubSchedule* schedule);
size_t hubScheduleWaiting(const HubSchedule* schedule);
