/*
 * Keeps the managed devices in one LockedList and reads each record through visitDevice, which
 * finds it by address and runs a callback on it inside forEachInLockedList, so callers get copies
 * and never keep a pointer to a record. Each getter copies one field into the caller's buffer or a
 * local value; when the device is gone, a buffer is left as it was and ids come back as 0.
 * createDeviceList must run first: before it, visitDevice returns false and copyDeviceAddresses
 * returns 0.
 */
#include "ovusbd/usb/devicelist.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/usb/usbevents.h"
#include "ovusbd/usb/usbname.h"

LockedList* deviceList = nullptr;

namespace {

// The key is a pointer to the uint32_t address that visitDevice passes.
bool matchAddress(void* item, const void* key) {
  return static_cast<ManagedUsbDevice*>(item)->address == *static_cast<const uint32_t*>(key);
}

struct Visit {
  void (*visit)(ManagedUsbDevice* device, void* context);
  void* context;
  bool found;
};

// found is set before the callback runs, so visitDevice can report whether any record matched,
// whatever the callback does.
void runVisit(void* item, void* out) {
  Visit* visit = static_cast<Visit*>(out);
  visit->found = true;
  visit->visit(static_cast<ManagedUsbDevice*>(item), visit->context);
}

// Copies at most size-1 bytes and terminates.
void copyText(char* destination, size_t size, const char* source) {
  // A null source yields an empty string; with size 64 and a 100-byte source, 63 bytes are copied
  // plus the terminator.
  snprintf(destination, size, "%s", source ? source : "");
}

struct SlotQuery {
  uint32_t address;
  const char* sysfsName;
  int state;
  char* holder;
};

// Runs only for the record at the queried address: the same sysfs name means the slot already
// holds this device, any other name means the address is taken, and holder (255 bytes) gets that
// device's path.
void checkSlot(ManagedUsbDevice* device, void* context) {
  SlotQuery* query = static_cast<SlotQuery*>(context);
  if (sameSysfsName(device->sysfsPath, query->sysfsName)) {
    query->state = kSlotSameDevice;
  } else {
    query->state = -EADDRINUSE;
    if (query->holder) copyText(query->holder, 255, device->sysfsPath);
  }
}

struct SummaryCopy {
  DeviceSummary* summary;
  uint8_t* descriptors;
};

// The summary's descriptors are pointed at the caller's copy, not the record, so the summary stays
// usable after the visit ends.
void copySummary(ManagedUsbDevice* device, void* context) {
  SummaryCopy* copy = static_cast<SummaryCopy*>(context);
  fillDeviceSummary(device, copy->summary);
  memcpy(copy->descriptors, device->descriptors, kDescriptorsSize);
  copy->summary->descriptors = copy->descriptors;
}

}  // namespace

// Here summary->descriptors points into the record itself and is valid only while that record
// lives.
void fillDeviceSummary(const ManagedUsbDevice* device, DeviceSummary* summary) {
  summary->address = device->address;
  summary->vendorId = device->vendorId;
  summary->productId = device->productId;
  summary->state = device->state;
  copyText(summary->manufacturer, sizeof summary->manufacturer, device->manufacturer);
  copyText(summary->product, sizeof summary->product, device->product);
  copyText(summary->serial, sizeof summary->serial, device->serial);
  summary->descriptors = device->descriptors;
}

// False when no record has the address; summary and descriptors are then untouched.
bool readDeviceSummary(uint32_t address, DeviceSummary* summary, uint8_t* descriptors) {
  SummaryCopy copy{summary, descriptors};
  return visitDevice(address, copySummary, &copy);
}

int createDeviceList() {
  deviceList = createLockedList();
  return deviceList ? 0 : -ENOMEM;
}

bool visitDevice(uint32_t address, void (*visit)(ManagedUsbDevice* device, void* context), void* context) {
  if (!deviceList) return false;
  Visit state{visit, context, false};
  forEachInLockedList(deviceList, matchAddress, runVisit, &address, &state, 1);
  return state.found;
}

int deviceSlotState(uint32_t address, const char* sysfsName, char* holder) {
  // kSlotFree remains when no record has the address.
  SlotQuery query{address, sysfsName, kSlotFree, holder};
  visitDevice(address, checkSlot, &query);
  return query.state;
}

uint16_t getDeviceVendorId(uint32_t address) {
  uint16_t id = 0;
  visitDevice(address, [](ManagedUsbDevice* d, void* out) { *static_cast<uint16_t*>(out) = d->vendorId; }, &id);
  return id;
}

uint16_t getDeviceProductId(uint32_t address) {
  uint16_t id = 0;
  visitDevice(address, [](ManagedUsbDevice* d, void* out) { *static_cast<uint16_t*>(out) = d->productId; }, &id);
  return id;
}

void getDeviceSysfsPath(uint32_t address, char* buffer) {
  visitDevice(address, [](ManagedUsbDevice* d, void* out) { copyText(static_cast<char*>(out), 255, d->sysfsPath); },
              buffer);
}

uint8_t* getDeviceDescriptorsCopy(uint32_t address) {
  // Zero-filled, so a gone device yields all-zero descriptors; null when allocation fails, and the
  // caller frees the copy.
  uint8_t* copy = static_cast<uint8_t*>(calloc(1, kDescriptorsSize));
  if (!copy) return nullptr;
  visitDevice(address, [](ManagedUsbDevice* d, void* out) { memcpy(out, d->descriptors, kDescriptorsSize); }, copy);
  return copy;
}

int getParentHubFd(uint32_t address, int* found) {
  // fd stays -1 when the device is gone; *found tells that case apart.
  int fd = -1;
  *found = visitDevice(address, [](ManagedUsbDevice* d, void* out) { *static_cast<int*>(out) = d->hubFd; }, &fd);
  return fd;
}

void getDeviceManufacturer(uint32_t address, char* buffer) {
  visitDevice(address, [](ManagedUsbDevice* d, void* out) { copyText(static_cast<char*>(out), 64, d->manufacturer); },
              buffer);
}

void getDeviceProduct(uint32_t address, char* buffer) {
  visitDevice(address, [](ManagedUsbDevice* d, void* out) { copyText(static_cast<char*>(out), 64, d->product); },
              buffer);
}

void getDeviceSerial(uint32_t address, char* buffer) {
  visitDevice(address, [](ManagedUsbDevice* d, void* out) { copyText(static_cast<char*>(out), 128, d->serial); },
              buffer);
}

void getDeviceCompanionHubPath(uint32_t address, char* buffer) {
  visitDevice(address,
              [](ManagedUsbDevice* d, void* out) { copyText(static_cast<char*>(out), 255, d->companionHubPath); },
              buffer);
}

namespace {
struct AddressCollector {
  uint32_t* addresses;
  size_t capacity;
  size_t count;
};
void collectAddress(void* item, void* out) {
  AddressCollector* collector = static_cast<AddressCollector*>(out);
  // Addresses beyond capacity are dropped, so count never exceeds capacity.
  if (collector->count < collector->capacity) {
    collector->addresses[collector->count++] = static_cast<ManagedUsbDevice*>(item)->address;
  }
}
}  // namespace

size_t copyDeviceAddresses(uint32_t* addresses, size_t capacity) {
  if (!deviceList) return 0;
  AddressCollector collector{addresses, capacity, 0};
  // A null match function visits every record.
  forEachInLockedList(deviceList, nullptr, collectAddress, nullptr, &collector, 0);
  return collector.count;
}
