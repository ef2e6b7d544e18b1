// The share of usbfs's memory each client's transfers may hold
// (usbfsshare.h has the rule). Every transfer is charged to its client
// before its first URB is submitted and released once it is delivered. One
// that may not go ahead yet waits on its device's operation thread, so the
// device's later requests keep their order behind it, and goes as memory
// comes back; one admitted by taking from the client that holds the most
// has that client's newest transfers discarded first.
//
// A wait ends with -ENOMEM once memoryWaitMs pass without any memory coming
// back, or usbfsWaitMs in all (UsbSettings); with -ENODEV as soon as the
// device is closed to its client (an unbind), removed, or the client's
// connection ended. A transfer that needs more than the whole limit fails
// -ENOMEM at once.
//
// Lock: one mutex, a leaf (taken under the device list lock and the
// zero-copy pool's; nothing is taken under it).
#pragma once

#include <stdint.h>

#include "ovusbd/usb/deviceoperation.h"
#include "ovusbd/usb/usbfsshare.h"

// Reads usbfs_memory_mb and starts charging; until then (and after the
// stop) every claim goes ahead uncharged. Start-up runs it with the device
// layer's service threads. `cancel` discards the URBs of a transfer by its
// charge (urbgroup.h); it must not block.
typedef void (*UsbfsCancel)(uint32_t address, uint64_t charge, const char* reason);
void startUsbfsMemory(UsbfsCancel cancel);
void stopUsbfsMemory();

// What a transfer will hold. `buffer` is its data (in a reply or an OUT
// buffer), looked up among the zero-copy pool's mappings.
UsbfsClaim bulkUsbfsClaim(uint32_t address, uint16_t client, int32_t length, const void* buffer);
UsbfsClaim isoUsbfsClaim(uint32_t address, uint16_t client, int32_t length, uint32_t packets, const void* buffer);
UsbfsClaim controlUsbfsClaim(uint32_t address, uint16_t client, uint16_t wLength);
// The claim of an operation that submits URBs (codes 5, 9, and 10 but for
// the requests the server does itself); false for every other.
bool operationUsbfsClaim(const DeviceOperation* operation, UsbfsClaim* claim);

// Admits the claim only if it can go at once without taking from anyone.
// 0 with *id its charge (0 while nothing is charged), or -EAGAIN with
// nothing held.
int tryUsbfsMemory(const UsbfsClaim& claim, uint64_t* id);

// An unbind has begun, or the removal: a transfer of the device that has
// not gone to usbfs yet will not go.
bool closedToClient(uint32_t address);

// Admits the claim, waiting for its turn as described above. 0 with *id its
// charge (0 while nothing is charged), -ENOMEM or -ENODEV. Runs on a device's
// operation thread (or a caller allowed to block), holding no lock.
int waitForUsbfsMemory(const UsbfsClaim& claim, uint64_t* id);

// The transfer of this charge was delivered (0 is ignored).
void releaseUsbfsMemory(uint64_t id);

// Whether the charge was cancelled meanwhile: its submitter, done
// submitting, discards its URBs itself, since a cancel that came before
// they were listed found none.
bool usbfsChargeCancelled(uint64_t id);

// The connection ended: its transfers are discarded at once (each is still
// delivered once, by the reaper), those waiting fail -ENODEV, and until the
// id is forgotten (a new connection of that id binds a device) its further
// transfers fail -ENODEV without reaching usbfs.
void endUsbfsClient(uint16_t connectionId);
void forgetUsbfsClient(uint16_t connectionId);

// Waiters judge again: a device was closed to its client or removed, or
// the zero-copy pool gave memory back.
void wakeUsbfsMemoryWaiters();

// What the client's transfers hold, and the transfers waiting now.
uint64_t usbfsMemoryOfClient(uint16_t connectionId);
uint32_t usbfsMemoryWaiters();
