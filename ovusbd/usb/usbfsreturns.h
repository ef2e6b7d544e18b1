// A count of the times usbfs memory came back or a wait for it has to look
// again (a transfer delivered, a mapping unmapped, transfers cancelled, a
// device closed to its client or removed), for the transfers that wait for
// their share of it (usbfsmemory.h): read the count, judge, and wait for it
// to change. Its own leaf lock, so that any module may signal.
#pragma once

#include <stdint.h>
#include <time.h>

uint64_t usbfsReturns();
void noteUsbfsReturn();

// Waits until the count is no longer `seen` or `deadline` (CLOCK_MONOTONIC)
// passes. True when it changed.
bool awaitUsbfsReturn(uint64_t seen, const struct timespec& deadline);
