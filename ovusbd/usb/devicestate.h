// ManagedUsbDevice: the record of one USB device the server offers to
// clients. The list that owns every record is devicelist.h; making and
// removing records is devicerecord.h.
//
// Other threads never keep a pointer to a record: they keep the device
// address and look the record up in deviceList, under the list's lock, each
// time. Lock order: deviceLifecycleMutex, then deviceList, then at most one
// of a device's own lists.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "ovusbd/base/lockedlist.h"
#include "ovusbd/usb/descriptors.h"

enum : uint8_t {
  DEVICE_REMOVED = 0,
  DEVICE_FREE = 1,
  DEVICE_BOUND = 3,
};

struct ManagedUsbDevice {
  uint16_t vendorId;   // from the device descriptor
  uint16_t productId;  // from the device descriptor
  char manufacturer[64];
  char product[64];
  uint8_t descriptors[kDescriptorsSize];  // zero-filled after the part read
  char serial[128];                       // empty when the device has none
  uint8_t state;                          // DEVICE_REMOVED, DEVICE_FREE, DEVICE_BOUND
  uint8_t speed;                          // 0 Low, 1 Full, 2 High, 3 Super
  uint8_t port;                           // port on the parent hub, 1..255
  uint32_t address;                       // key of the record; the wire id
  char sysfsPath[255];
  uint8_t configurationValue;  // 255 = none set through the server
  pthread_t reaperThread;
  LockedList* operationQueue;  // null once destroyed
  pthread_t operationThread;
  uint8_t unplugged;           // removal has started; the reaper stops on it
  LockedList* inflightUrbs;    // null once destroyed
  int usbfsFd;                 // usbfs node, read-write; renewed after a revocation
  int hubFd;                   // parent hub's node, write-only; -1 when not open
  pthread_t completionThread;
  LockedList* completionQueue;  // null once destroyed
  char nodePath[255];
  uint8_t nodeCreated;  // the server made nodePath and removes it with the record
  char companionHubPath[255];
  uint8_t hasContainerId;
  uint8_t containerId[16];
  uint8_t zeroCopyCapable;
  // Threads inside a usbfs call on usbfsFd or hubFd (usbfsaccess.h,
  // hubports.h); the removal closes the descriptors only once this is 0, so
  // a number is never reused under a user.
  uint32_t usbfsUsers;
  // Holders of usbfsFd itself (acquireUsbfs, acquireClientUsbfs); and the
  // descriptor usbfs revoked that usbfsFd replaced (-1: none) with its
  // holders, closed by the release that ends its last hold. All also
  // counted in usbfsUsers.
  uint32_t descriptorUsers;
  int retiredFd;
  uint32_t retiredUsers;
  // The reaper's eventfd: a write wakes it from its poll (set and cleared
  // by the reaper; -1 while it has none).
  int reaperWakeFd;
  // Control transfers submitted and not yet completed (controltransfer.h).
  uint32_t controlTransfers;
  // bConfigurationValue when the claim began; 0 when the device was
  // unconfigured or the value could not be read. The hand-back restores it.
  uint8_t claimedConfiguration;
  // 1 from the start of an unbind until the next claim: no operation is
  // queued and no client work reaches usbfs (clientwork.h).
  uint8_t closedToClients;
  // Threads inside client work on usbfsFd (acquireClientUsbfs); also
  // counted in usbfsUsers.
  uint32_t clientUsers;
  // 1 while one of the device's operations is being performed: by its
  // operation thread, or by the submitter itself when it found the queue
  // empty and nothing running (operationworker.cpp). Keeps a device's
  // operations one at a time and in arrival order.
  uint8_t operationRunning;
};
