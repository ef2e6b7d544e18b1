// The reaper and the completion thread of a device (deviceworkers.h starts
// them). The reaper polls the device's usbfs descriptor, reaps every URB
// that is done, adds its results to its transfer and delivers the transfer
// with its last URB. The completion thread delivers the transfers whose
// submission failed once their URBs are back (urbsubmit.h).
#pragma once

#include <stdint.h>

// Thread bodies; each frees its address copy when it ends.
void urbReaperThread(uint32_t* address);
void deviceCompletionThread(uint32_t* address);
