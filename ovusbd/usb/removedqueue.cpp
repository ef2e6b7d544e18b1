/*
 * Runs one thread that takes UrbGroups from a locked list and delivers each as removed, until it
 * meets a null stop marker. Start and stop also bring up and tear down the usbfs memory
 * accounting, the zero-copy collector and the control watchdogs. appendRemovedGroup tests running
 * under the module mutex, so no append reaches a queue that stop has taken away. A group that
 * can't be queued is delivered on the caller's thread instead.
 */
#include "ovusbd/usb/removedqueue.h"

#include <errno.h>
#include <pthread.h>

#include "ovusbd/base/lockedlist.h"
#include "ovusbd/base/log.h"
#include "ovusbd/usb/controlwatchdog.h"
#include "ovusbd/usb/urbgroup.h"
#include "ovusbd/usb/usbfsmemory.h"
#include "ovusbd/usb/zerocopy.h"

namespace {

// The module's state, made by startDeviceManagerThreads and freed by
// stopDeviceManagerThreads. `mutex` guards `queue` against the stop: an
// append and the destruction of the queue never overlap.
struct RemovedDeviceContext {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  LockedList* queue = nullptr;  // UrbGroup items; null ends the thread
  pthread_t thread{};
  bool running = false;
};

RemovedDeviceContext removedContext;

void* removedDeviceCompletionThread(void* argument) {
  LockedList* queue = static_cast<LockedList*>(argument);
  while (UrbGroup* group = static_cast<UrbGroup*>(takeFromLockedList(queue))) deliverRemovedGroup(group);
  return nullptr;
}

}  // namespace

bool appendRemovedGroup(UrbGroup* group) {
  pthread_mutex_lock(&removedContext.mutex);
  // A failed append also returns false, so the caller delivers the group itself.
  bool queued = removedContext.running && appendToLockedList(removedContext.queue, group) == 0;
  pthread_mutex_unlock(&removedContext.mutex);
  return queued;
}

void queueRemovedGroup(UrbGroup* group) {
  if (!appendRemovedGroup(group)) deliverRemovedGroup(group);
}

int startDeviceManagerThreads() {
  LockedList* queue = createLockedList();
  if (!queue) return -ENOMEM;
  pthread_t thread;
  // The thread receives the queue pointer directly, so clearing removedContext.queue at stop does
  // not affect its loop.
  int error = pthread_create(&thread, nullptr, removedDeviceCompletionThread, queue);
  if (error) {
    destroyLockedList(queue);
    return -error;
  }
  // Published only after the thread exists; appends made before this point see running false.
  pthread_mutex_lock(&removedContext.mutex);
  removedContext.queue = queue;
  removedContext.thread = thread;
  removedContext.running = true;
  pthread_mutex_unlock(&removedContext.mutex);
  startUsbfsMemory(discardTransferUrbs);
  int started = startZeroCopyCollector();
  if (started == 0) started = startControlWatchdogs();
  // Any start failure goes through stopDeviceManagerThreads, which joins the removed-device thread
  // and calls every stop routine.
  if (started < 0) {
    stopDeviceManagerThreads();
    return started;
  }
  return 0;
}

void stopDeviceManagerThreads() {
  pthread_mutex_lock(&removedContext.mutex);
  bool running = removedContext.running;
  LockedList* queue = removedContext.queue;
  // Cleared under the mutex before the marker is appended, so later appends fail and their callers
  // deliver the groups.
  removedContext.running = false;
  removedContext.queue = nullptr;
  pthread_mutex_unlock(&removedContext.mutex);
  if (running) {
    // The thread delivers every group queued before the stop marker.
    if (appendToLockedList(queue, nullptr) == 0) {
      pthread_join(removedContext.thread, nullptr);
      destroyLockedList(queue);
    } else {
      logMessage(3, "Error, out of memory stopping the removed-device thread");
      // When the marker can't be appended, the thread is detached and the queue is not destroyed.
      pthread_detach(removedContext.thread);
    }
  }
  stopZeroCopyCollector();
  stopControlWatchdogs();
  stopUsbfsMemory();
}
