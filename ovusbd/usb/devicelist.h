// deviceList, the list that owns every ManagedUsbDevice (devicestate.h), and
// the lookups by address that every thread of the USB layer makes in it.
// Records are added and removed by devicerecord.h only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ovusbd/usb/devicestate.h"

// The global list of ManagedUsbDevice pointers, in order of discovery. Made
// by createDeviceList, freed by stopDeviceManager.
extern LockedList* deviceList;

// Makes deviceList. Returns 0 or -ENOMEM.
int createDeviceList();

// Result of deviceSlotState.
constexpr int kSlotFree = 0;     // no record holds the address
constexpr int kSlotSameDevice = 1;  // a record of this very sysfs name holds it
// -EADDRINUSE: a record of another sysfs name holds the address.

// Whether a device of this address and sysfs name may get a record. When
// another name holds the address, *holder (255 bytes, may be null) gets
// that record's sysfs path.
int deviceSlotState(uint32_t address, const char* sysfsName, char* holder);

// Lookups by address. Each copies its answer out under the list lock; a
// device that is not there leaves the default.
uint16_t getDeviceVendorId(uint32_t address);   // 0 when not found
uint16_t getDeviceProductId(uint32_t address);  // 0 when not found
void getDeviceSysfsPath(uint32_t address, char* buffer);  // 255 bytes
// A new zero-filled kDescriptorsSize copy (zeroes when not found), or null
// when memory runs out. The caller frees it.
uint8_t* getDeviceDescriptorsCopy(uint32_t address);
int getParentHubFd(uint32_t address, int* found);
void getDeviceManufacturer(uint32_t address, char* buffer);  // 64 bytes
void getDeviceProduct(uint32_t address, char* buffer);       // 64 bytes
void getDeviceSerial(uint32_t address, char* buffer);        // 128 bytes
void getDeviceCompanionHubPath(uint32_t address, char* buffer);  // 255 bytes

// The addresses of the devices, in list order, into addresses. Returns how
// many were copied, at most capacity (capacity copied: there may be more).
size_t copyDeviceAddresses(uint32_t* addresses, size_t capacity);

// Runs visit(device, context) on the record of this address under the list
// lock. visit must not block or touch deviceList. False when not found.
bool visitDevice(uint32_t address, void (*visit)(ManagedUsbDevice* device, void* context), void* context);

struct DeviceSummary;
// Copies the device's summary (what the USB layer reports of it), its
// descriptors into `descriptors` (kDescriptorsSize bytes). False when the
// device is gone.
bool readDeviceSummary(uint32_t address, DeviceSummary* summary, uint8_t* descriptors);

// The summary of a record the caller holds (under the list lock, or the
// removal's own); `summary->descriptors` points into the record.
void fillDeviceSummary(const ManagedUsbDevice* device, DeviceSummary* summary);
