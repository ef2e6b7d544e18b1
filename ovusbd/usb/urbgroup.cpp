/*
 * Creates, completes and frees UrbGroups, which carry a transfer's state and its TransferResult,
 * together with their URBs. A control transfer holds a per-device slot counted in the device
 * record. The slot and the group's usbfs memory charge are released before the completion runs,
 * and freeUrbGroup releases them again only if they are still held. Replies to GET_DESCRIPTOR for
 * the device descriptor or the BOS are patched when the device record has a Container ID.
 * deliverRemovedGroup completes with -ENODEV and no data.
 */
#include "ovusbd/usb/urbgroup.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "ovusbd/base/log.h"
#include "ovusbd/usb/descriptorpatch.h"
#include "ovusbd/usb/devicelist.h"
#include "ovusbd/usb/usbfsaccess.h"
#include "ovusbd/usb/usbfsmemory.h"
#include "ovusbd/usb/usbsettings.h"

namespace {

struct ContainerIdCopy {
  uint8_t has;
  uint8_t id[16];
};

// Runs inside visitDevice; the copy lets the patching run after the visit has returned.
void readContainerId(ManagedUsbDevice* device, void* out) {
  ContainerIdCopy* copy = static_cast<ContainerIdCopy*>(out);
  copy->has = device->hasContainerId;
  memcpy(copy->id, device->containerId, sizeof copy->id);
}

// GET_DESCRIPTOR to the device (bmRequestType 0x80, bRequest 6) for the
// device descriptor (wValue 0x0100) or the BOS (0x0F00).
void patchControlReply(UrbGroup* group, int32_t* status, int32_t* actualLength) {
  const uint8_t* setup = group->setup;
  if (setup[0] != 0x80 || setup[1] != 6) return;
  // Setup bytes are little-endian: wValue is in bytes 2 and 3, wLength in bytes 6 and 7.
  uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  if (value != 0x0100 && value != 0x0f00) return;
  TransferResult* result = group->result;
  // Skipped when there is no IN buffer or it is shorter than wLength, since the BOS patch is given
  // wLength as its size.
  if (!result->inBuffer || result->requestedLength < wLength) return;
  ContainerIdCopy copy{};
  visitDevice(group->address, readContainerId, &copy);
  if (!copy.has) return;
  if (value == 0x0100) {
    // The device descriptor is patched only on success, over actualLength bytes. The BOS patch may
    // change both status and length.
    if (*status >= 0) patchDeviceDescriptor(result->inBuffer, *actualLength);
    return;
  }
  switch (patchBosDescriptor(result->inBuffer, wLength, status, actualLength, copy.id)) {
    case BosPatch::UnexpectedLength:
      logMessage(3, "Unexpected BOS request length %d bytes", wLength);
      break;
    case BosPatch::ContainerConflict:
      logMessage(3, "Device container Cap conflict!");
      break;
    case BosPatch::NoRoom:
      logMessage(3, "Need to append BOS container id but no more space!");
      break;
    // Any other outcome is not logged.
    default:
      break;
  }
}

void uncountControlTransfer(UrbGroup* group) {
  // countedControl makes the release happen at most once per group.
  if (!group->countedControl) return;
  group->countedControl = false;
  releaseControlTransfer(group->address);
}

// Before the completion: a client answered may send its next transfer at
// once, and that one must find the memory back.
void releaseGroupMemory(UrbGroup* group) {
  releaseUsbfsMemory(group->usbfsCharge);
  group->usbfsCharge = 0;
}

}  // namespace

int reserveControlTransfer(uint32_t address) {
  struct Count {
    uint32_t limit;
    int result;
  } count{usbSettings().controlTransfersPerDevice, -ENODEV};
  visitDevice(
      address,
      [](ManagedUsbDevice* device, void* argument) {
        Count* count = static_cast<Count*>(argument);
        if (device->state == DEVICE_REMOVED) return;
        // With limit L and L slots already in use, the request gets -EBUSY and nothing is counted.
        if (device->controlTransfers >= count->limit) {
          count->result = -EBUSY;
          return;
        }
        ++device->controlTransfers;
        count->result = 0;
      },
      &count);
  return count.result;
}

void releaseControlTransfer(uint32_t address) {
  visitDevice(
      address,
      [](ManagedUsbDevice* device, void*) {
        // A record made anew at the address never counted this transfer.
        if (device->controlTransfers > 0) --device->controlTransfers;
      },
      nullptr);
}

int countControlTransfer(UrbGroup* group) {
  int result = reserveControlTransfer(group->address);
  // Counted only on success, so a refused group releases no slot.
  group->countedControl = result == 0;
  return result;
}

UrbGroup* newUrbGroup(GroupKind kind, uint32_t address, TransferCompletion completion, void* context,
                      uint32_t isOut, uint16_t connectionId, int32_t requestedLength, uint8_t* inBuffer) {
  UrbGroup* group = new (std::nothrow) UrbGroup();
  TransferResult* result = new (std::nothrow) TransferResult();
  // If either allocation fails, both are freed and null is returned.
  if (!group || !result) {
    delete group;
    delete result;
    return nullptr;
  }
  result->completionContext = context;
  result->isOut = isOut;
  result->status.store(0);
  result->connectionId = connectionId;
  result->requestedLength = requestedLength;
  // OUT transfers never keep an IN buffer, so patchControlReply never writes to them.
  result->inBuffer = isOut ? nullptr : inBuffer;
  // The creator holds the single starting reference.
  group->references.store(1);
  group->kind = kind;
  group->address = address;
  group->transferCompletion = completion;
  group->result = result;
  return group;
}

void freeUrbGroup(UrbGroup* group) {
  if (!group) return;
  uncountControlTransfer(group);
  releaseGroupMemory(group);
  delete group->result;
  delete group;
}

void recordGroupError(UrbGroup* group, int status) {
  if (status >= 0) return;
  std::atomic<int32_t>& stored = group->result->status;
  int32_t current = stored.load();
  for (;;) {
    // The first error wins, except -ECONNRESET, which a later different error replaces. With 0
    // stored, -EPIPE is kept and a later -ECONNRESET is ignored. With -ECONNRESET stored, a later
    // -EPROTO replaces it.
    bool replace = current == 0 || (current == -ECONNRESET && status != -ECONNRESET);
    // compare_exchange_weak reloads current when it fails, so the loop re-tests against the value
    // now stored.
    if (!replace || stored.compare_exchange_weak(current, status)) return;
  }
}

// True only for the call that takes the count from 1 to 0.
bool dropGroupReference(UrbGroup* group) { return group->references.fetch_sub(1, std::memory_order_acq_rel) == 1; }

void deliverUrbGroup(UrbGroup* group) {
  TransferResult* result = group->result;
  // Status and length are copied so the patch changes what is reported without writing to the
  // result.
  int32_t status = result->status.load();
  int32_t actualLength = result->actualLength;
  if (group->kind == GroupKind::Control) patchControlReply(group, &status, &actualLength);
  uncountControlTransfer(group);
  releaseGroupMemory(group);
  // A null completion is allowed, and the group is freed either way.
  if (group->transferCompletion) {
    group->transferCompletion(result->completionContext, status, actualLength, result->errorCount,
                              result->reserved, result->connectionId);
  }
  freeUrbGroup(group);
}

void deliverRemovedGroup(UrbGroup* group) {
  // The stored status is also set, so the result reads -ENODEV with length 0.
  group->result->status.store(-ENODEV);
  group->result->actualLength = 0;
  uncountControlTransfer(group);
  releaseGroupMemory(group);
  if (group->transferCompletion) {
    TransferResult* result = group->result;
    group->transferCompletion(result->completionContext, -ENODEV, 0, result->errorCount, result->reserved,
                              result->connectionId);
  }
  freeUrbGroup(group);
}

void discardTransferUrbs(uint32_t address, uint64_t charge, const char* reason) {
  // A charge of 0 matches nothing. Otherwise only URBs whose group holds exactly this charge are
  // discarded.
  if (charge == 0) return;
  discardMatchingUrbs(
      address,
      [](const usbdevfs_urb* urb, const void* key) {
        // A listed URB's group lives at least until the URB is unlisted.
        return static_cast<const UrbContext*>(urb->usercontext)->group->usbfsCharge ==
               *static_cast<const uint64_t*>(key);
      },
      &charge, reason);
}

usbdevfs_urb* newUrb(uint32_t packets) {
  // The iso packet descriptors follow the URB in the same zeroed allocation, so packets 0 gives a
  // bare URB.
  size_t size = sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc);
  usbdevfs_urb* urb = static_cast<usbdevfs_urb*>(calloc(1, size));
  UrbContext* context = new (std::nothrow) UrbContext();
  if (!urb || !context) {
    free(urb);
    delete context;
    return nullptr;
  }
  urb->usercontext = context;
  return urb;
}

void freeUrb(usbdevfs_urb* urb) {
  if (!urb) return;
  // A control URB owns its setup-and-data buffer; the others point into the
  // transfer's buffers.
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) free(urb->buffer);
  delete static_cast<UrbContext*>(urb->usercontext);
  free(urb);
}
