// Device announcements (kMsgDeviceAnnounce): what clients hear of the USB
// layer's devices. The USB layer's reports of arrivals, removals and
// binding changes come here (deviceAnnouncementCallbacks, devicebinding.h);
// this module gathers the bound client's fields, builds the message and
// sends it to one client (the answer to a device-list request) or to all.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "ovusbd/protocol/message.h"
#include "ovusbd/usb/usbevents.h"

constexpr uint32_t kDeviceAnnounceSize = 499;

// Sends the announcement of the device at `address` to one connection in
// answer to `request` (whose context words it carries), or to every client
// when `request` is null. Nothing is sent when the device is gone.
void announceDevice(uint32_t address, uint16_t connectionId, const MessageHeader* request);
// Broadcasts the device's announcement after a change of its own (a bind),
// ordered against its removal: under deviceLifecycleMutex the record is
// either whole or gone, so no announcement follows the removal's. The
// caller must not hold deviceLifecycleMutex.
void announceDeviceChange(uint32_t address);
// announceDevice for every current device, in list order.
void announceEveryDevice(uint16_t connectionId, const MessageHeader* request);

// Broadcasts the announcement of a device as the USB layer reported it,
// arriving or removed.
void broadcastDeviceSummary(const DeviceSummary* device);

// Returns a new message owned by the caller, or null when memory runs out.
// descriptors: kDeviceDescriptorsSize bytes, or null. boundUuid, boundAddress
// and the texts may be null for a free device. request: its context words and
// device address are copied; null for an unsolicited announcement.
MessageHeader* buildDeviceAnnounceMessage(uint32_t deviceAddress, uint16_t vendorId, uint16_t productId, uint8_t state,
                                          const char* manufacturer, const char* product, const char* serial,
                                          const uint8_t* descriptors, const uint8_t* boundUuid,
                                          const sockaddr_storage* boundAddress, const char* bindingClientText,
                                          const char* boundDetailText, const MessageHeader* request);

// Copies the nickname of the first matching DeviceNickname into out (64
// bytes); out is left as it is when none matches.
void lookupDeviceNickname(uint32_t deviceAddress, uint16_t productId, uint16_t vendorId, const char* serial,
                          char out[64]);
