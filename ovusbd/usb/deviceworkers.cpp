/*
 * Starts a managed device's three threads behind a shared start gate, so that none of them runs
 * its body until the creator opens the gate. The creator can also abandon the gate, and then the
 * threads end without running. The gate is reference-counted: the creator holds one reference and
 * each started thread holds one. Whoever drops the last reference destroys and frees the gate, so
 * the creator and the threads can leave in any order. Each thread gets its own heap copy of the
 * address.
 */
#include "ovusbd/usb/deviceworkers.h"

#include <errno.h>
#include <stdlib.h>

#include "ovusbd/usb/operationworker.h"
#include "ovusbd/usb/urbreaper.h"

// state moves from 0 to 1 or to -1 only through setGate, which wakes every waiter.
struct DeviceStartGate {
  pthread_mutex_t mutex;
  pthread_cond_t opened;
  int state;       // 0 closed, 1 open, -1 abandoned; guarded by mutex
  int references;  // creator plus one per thread; the last frees the gate
};

namespace {

// Heap-allocated per thread; the thread frees it once it has passed the gate.
struct GatedStart {
  uint32_t* address;
  DeviceStartGate* gate;
  void (*body)(uint32_t* address);
};

void dropGateReference(DeviceStartGate* gate) {
  pthread_mutex_lock(&gate->mutex);
  bool last = --gate->references == 0;
  pthread_mutex_unlock(&gate->mutex);
  if (!last) return;
  pthread_cond_destroy(&gate->opened);
  pthread_mutex_destroy(&gate->mutex);
  free(gate);
}

// A thread's path: wait at the gate, drop its reference, then either run the body or free the
// address copy.
void* gatedThread(void* argument) {
  GatedStart* start = static_cast<GatedStart*>(argument);
  DeviceStartGate* gate = start->gate;
  // The loop re-checks state, so a spurious wakeup cannot let a thread through while the gate is
  // still closed.
  pthread_mutex_lock(&gate->mutex);
  while (gate->state == 0) pthread_cond_wait(&gate->opened, &gate->mutex);
  bool run = gate->state > 0;
  pthread_mutex_unlock(&gate->mutex);
  // The reference is dropped before the body runs, so the gate is freed as soon as every party has
  // passed it, not when the threads end.
  dropGateReference(gate);
  if (run) {
    // The address copy is handed to the body; it is not freed here.
    start->body(start->address);
  } else {
    free(start->address);
  }
  free(start);
  return nullptr;
}

void setGate(DeviceStartGate* gate, int state) {
  pthread_mutex_lock(&gate->mutex);
  gate->state = state;
  pthread_cond_broadcast(&gate->opened);
  pthread_mutex_unlock(&gate->mutex);
}

int startGated(uint32_t address, DeviceStartGate* gate, void (*body)(uint32_t*), pthread_t* thread) {
  GatedStart* start = static_cast<GatedStart*>(calloc(1, sizeof(GatedStart)));
  uint32_t* copy = static_cast<uint32_t*>(malloc(sizeof(uint32_t)));
  if (!start || !copy) {
    free(start);
    free(copy);
    return -ENOMEM;
  }
  *copy = address;
  *start = GatedStart{copy, gate, body};
  // The reference is counted before the thread exists, so the thread's drop in gatedThread always
  // has a matching increment.
  pthread_mutex_lock(&gate->mutex);
  ++gate->references;
  pthread_mutex_unlock(&gate->mutex);
  int error = pthread_create(thread, nullptr, gatedThread, start);
  if (error) {
    pthread_mutex_lock(&gate->mutex);
    --gate->references;
    pthread_mutex_unlock(&gate->mutex);
    free(copy);
    free(start);
    return -error;
  }
  return 0;
}

}  // namespace

int startDeviceThreads(uint32_t address, DeviceThreads* threads) {
  DeviceStartGate* gate = static_cast<DeviceStartGate*>(calloc(1, sizeof(DeviceStartGate)));
  if (!gate) return -ENOMEM;
  pthread_mutex_init(&gate->mutex, nullptr);
  pthread_cond_init(&gate->opened, nullptr);
  // This is the creator's reference; openDeviceThreads or abandonDeviceThreads drops it.
  gate->references = 1;
  threads->gate = gate;
  pthread_t* slots[] = {&threads->operation, &threads->reaper, &threads->completion};
  void (*bodies[])(uint32_t*) = {deviceOperationThread, urbReaperThread, deviceCompletionThread};
  for (int i = 0; i < 3; ++i) {
    int error = startGated(address, gate, bodies[i], slots[i]);
    if (error) {
      // Unwinds a partial start. For example, if the completion thread (i = 2) fails, the gate is
      // marked abandoned, the operation and reaper threads end at it and are joined, and then the
      // creator's reference frees the gate.
      setGate(gate, -1);
      for (int j = 0; j < i; ++j) pthread_join(*slots[j], nullptr);
      dropGateReference(gate);
      threads->gate = nullptr;
      return error;
    }
  }
  return 0;
}

void openDeviceThreads(DeviceThreads* threads) {
  setGate(threads->gate, 1);
  // The gate is not freed here unless every thread has already dropped its reference; otherwise
  // the last thread through frees it.
  dropGateReference(threads->gate);
  threads->gate = nullptr;
}

void abandonDeviceThreads(DeviceThreads* threads) {
  // Each thread sees -1, frees its address copy and returns, so all three joins end promptly.
  setGate(threads->gate, -1);
  pthread_join(threads->operation, nullptr);
  pthread_join(threads->reaper, nullptr);
  pthread_join(threads->completion, nullptr);
  dropGateReference(threads->gate);
  threads->gate = nullptr;
}

