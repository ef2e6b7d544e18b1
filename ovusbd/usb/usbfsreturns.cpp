/*
 * Counts returns of usbfs memory under one mutex and wakes every waiter on each; a waiter passes
 * the count it read before judging, so a return that lands in between ends its wait at once.
 */
#include "ovusbd/usb/usbfsreturns.h"

#include <errno.h>
#include <pthread.h>

namespace {

pthread_mutex_t returnsMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t returned;  // on the monotonic clock, made once
pthread_once_t returnedOnce = PTHREAD_ONCE_INIT;
uint64_t returns = 0;

void makeCondition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Waiters' deadlines are monotonic, so the condition has to use that clock too.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&returned, &attributes);
  pthread_condattr_destroy(&attributes);
}

}  // namespace

uint64_t usbfsReturns() {
  pthread_mutex_lock(&returnsMutex);
  const uint64_t count = returns;
  pthread_mutex_unlock(&returnsMutex);
  return count;
}

void noteUsbfsReturn() {
  pthread_once(&returnedOnce, makeCondition);
  pthread_mutex_lock(&returnsMutex);
  ++returns;
  pthread_cond_broadcast(&returned);
  pthread_mutex_unlock(&returnsMutex);
}

bool awaitUsbfsReturn(uint64_t seen, const struct timespec& deadline) {
  pthread_once(&returnedOnce, makeCondition);
  pthread_mutex_lock(&returnsMutex);
  while (returns == seen) {
    // A timeout still rechecks the count below, since it may have moved at the last moment.
    if (pthread_cond_timedwait(&returned, &returnsMutex, &deadline) == ETIMEDOUT) break;
  }
  const bool changed = returns != seen;
  pthread_mutex_unlock(&returnsMutex);
  return changed;
}
