// The making and the removal of ManagedUsbDevice records (devicestate.h)
// in deviceList (devicelist.h): a record's files, threads, hooks and
// reports come and go here.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "ovusbd/base/lockedlist.h"
#include "ovusbd/usb/devicelist.h"

// Serialises the making and the removal of records, so that two paths that
// find the same device (the start-up enumeration and the hot-plug worker)
// cannot both make a record. Every append to and removal from deviceList
// happens with it held, which makes "check, then append" one step. Held
// across the opening of the device's files, never taken by a device's own
// threads.
extern pthread_mutex_t deviceLifecycleMutex;

// Unplugs every device (no hook) and destroys deviceList.
void stopDeviceManager();

// Builds the record from sysfs and the usbfs node, starts its threads and
// only then adds it to deviceList and reports its arrival. Called
// with deviceLifecycleMutex held. `sysfsName` is absolute under /sys or
// relative to it; `productValue` is the uevent PRODUCT text; `hubNodePath`,
// `companionHubPath` and `containerId` may be null. Returns 0 when the
// record was made, else a negative errno after logging why (no record and
// no thread is left behind).
int createManagedDevice(uint32_t address, const char* sysfsName, const char* productValue,
                        const char* serial, const char* nodePath, const char* hubNodePath,
                        const char* companionHubPath, const uint8_t* containerId, int nodeCreated);

// Removes the device of this address: state DEVICE_REMOVED, its threads
// stopped and joined, descriptors closed, a node the server made deleted,
// the record freed and the removal reported. With
// `sysfsName` given, only a record of that sysfs name is removed, so a
// remove event never takes away another device that shares the address.
// Returns 0, or -ENODEV when no such record exists. Takes
// deviceLifecycleMutex; must not run on one of the device's own threads.
int unplugDevice(uint32_t address, const char* sysfsName, int runHook);
