// Device operations: every USB request for a bound device but the hub
// requests becomes one DeviceOperation (deviceoperation.h), appended to the
// operation queue of its device and carried out by that device's operation
// thread, one at a time in the order they came. Transfers are cut into URBs
// and finished by the reaper (urbreaper.h), which calls their completion.
//
// Every operation that is handed to enqueueDeviceOperation gets exactly one
// completion: from the operation thread, the reaper, the device's
// completion thread, the removed-device thread, or a thread of its own when
// the device is gone.
#pragma once

#include <stdint.h>

#include "ovusbd/usb/deviceoperation.h"

// Queues a malloc'd operation on its device. From here on the operation
// belongs to the device layer, which completes it exactly once and frees it
// (and its streamEndpoints). When the device is gone or being removed it is
// completed with -19 from a detached thread, or on the calling thread while
// a few such threads run already. Returns 1 when queued, 0 when it was
// failed so.
int enqueueDeviceOperation(DeviceOperation* operation);

// Queues a control transfer (code 10) as above, once it has a slot of its
// device's controlTransfersPerDevice: when the device has them all, the
// operation is completed at once with -EBUSY and freed, and -EBUSY is
// returned (the caller logs the refusal). Else what enqueueDeviceOperation
// returns.
int queueControlTransfer(DeviceOperation* operation);

// Builds a code-3 operation and queues it as above. Returns -ENOMEM when the
// operation could not be made (no completion is called then), else what
// enqueueDeviceOperation returns.
int queueDeviceReset(uint32_t address, OperationCompletion completion, void* context);

// Completes the operation with -19 through the completion of its kind and
// frees it. The body of the detached failDeviceOperationThread.
void failDeviceOperation(DeviceOperation* operation);

// Blocks until every failDeviceOperationThread has ended. Shutdown calls it
// so no completion runs after the lists it uses are gone.
void waitForFailedOperationThreads();

// Discards the in-flight URBs of `endpoint`; the reaper finishes them with
// their discard status. Always 0.
int abortEndpoint(uint32_t address, uint32_t endpoint);
// USBDEVFS_CLEAR_HALT after discarding the endpoint's URBs. 0 or -errno;
// -19 when the device is gone.
int clearEndpointHalt(uint32_t address, uint32_t endpoint);
// USBDEVFS_RESETEP after discarding the endpoint's URBs. 0 or -errno.
int resetEndpoint(uint32_t address, uint32_t endpoint);
// USBDEVFS_SETINTERFACE. 0 or -errno.
int setInterfaceAltSetting(uint32_t address, uint32_t interface, uint32_t altSetting);

// Frees an operation and what it owns.
void freeDeviceOperation(DeviceOperation* operation);

// Body of the device's operation thread (deviceworkers.h); frees its
// address copy when it ends.
void deviceOperationThread(uint32_t* address);
