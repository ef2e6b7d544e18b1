/*
 * Builds and sends device announcement messages. Each carries a fixed-size payload filled from a
 * device's summary, its raw descriptors, its nickname and, when the device is bound, the holding
 * client's identity. announceDevice reads the summary and the binding, gathers the client's
 * fields, then either replies to the requesting connection or broadcasts. announceDeviceChange
 * does the same under deviceLifecycleMutex, and announceEveryDevice repeats it for a copied list
 * of addresses. Nicknames come from nicknameList through matchNickname, which decides per entry
 * whether the entry is keyed by serial, by address alone, or by vendor and product ids.
 */
#include "ovusbd/devices/deviceannounce.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/coresettings.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/nicknames.h"
#include "ovusbd/clients/clienttransmit.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/devices/bindinglist.h"
#include "ovusbd/usb/devicerecord.h"

static_assert(kDeviceDescriptorsSize == kDescriptorsSize, "announcements carry the record's descriptors");

namespace {

// Offset of the first interface descriptor's class bytes, walking from the
// first descriptor after the device and configuration descriptors. Returns
// -1 when the walk leaves the descriptors without meeting one (the caller
// then leaves the three bytes zero).
long interfaceClassOffset(const uint8_t* descriptors, uint32_t deviceAddress) {
    size_t offset = 27;
    // Both the length byte and the type byte must lie inside the buffer, hence offset + 1.
    while (offset + 1 < kDeviceDescriptorsSize) {
        const uint8_t length = descriptors[offset];
        // A zero length would never advance the walk, so the walk stops here.
        if (length == 0) {
            logMessage(3, "Empty descriptor for device at address %d!", int(deviceAddress));
            break;
        }
        if (descriptors[offset + 1] == 4) {
            break;
        }
        offset += length;
    }
    // offset + 7 must lie inside the buffer so that all three bytes from offset + 5 can be read; a
    // walk that ran off the end also fails here.
    if (offset + 7 >= kDeviceDescriptorsSize) {
        return -1;
    }
    // For example, with 9-byte descriptors starting at 27: the one at 27 is not type 4 and the one
    // at 36 is, so 41 is returned and bytes 41 to 43 are copied.
    return long(offset + 5);
}

} // namespace

void broadcastDeviceSummary(const DeviceSummary* device) {
    MessageHeader* message = buildDeviceAnnounceMessage(
        device->address, device->vendorId, device->productId, device->state, device->manufacturer, device->product,
        device->serial, device->descriptors, nullptr, nullptr, nullptr, nullptr, nullptr);
    // A null message from a failed build means nothing is sent.
    if (message != nullptr) {
        broadcastMessage(message);
    }
}

void announceDevice(uint32_t address, uint16_t connectionId, const MessageHeader* request) {
    DeviceSummary device;
    auto* descriptors = static_cast<uint8_t*>(malloc(kDescriptorsSize));
    if (descriptors == nullptr) {
        return;
    }
    // A device that cannot be read, such as one gone since its address was copied, is skipped
    // without a message.
    if (!readDeviceSummary(address, &device, descriptors)) {
        free(descriptors);
        return;
    }
    // The bound client's fields, one copy at a time: no two list locks at once.
    DeviceBinding binding;
    const bool bound = findDeviceBinding(address, &binding);
    uint8_t uuid[16] = {};
    sockaddr_storage remote = {};
    char detail[64] = {};
    if (bound) {
        getConnectionUuid(binding.connectionId, uuid);
        getConnectionRemoteAddress(binding.connectionId, &remote);
        getConnectionClientDetail(binding.connectionId, detail);
    }
    MessageHeader* message = buildDeviceAnnounceMessage(
        address, device.vendorId, device.productId, device.state, device.manufacturer, device.product, device.serial,
        descriptors, bound ? uuid : nullptr, bound ? &remote : nullptr, bound ? binding.clientText : nullptr,
        bound ? detail : nullptr, request);
    // The builder copies the bytes it needs into the payload, so the buffer can be freed before
    // sending.
    free(descriptors);
    if (message == nullptr) {
        return;
    }
    // connectionId is used only for a reply; with no request, as from announceDeviceChange, it is
    // ignored.
    if (request != nullptr) {
        sendToConnection(connectionId, message);
    } else {
        broadcastMessage(message);
    }
}

void announceDeviceChange(uint32_t address) {
    // The lock is held across the whole read-and-send, which orders it against the changes that
    // deviceLifecycleMutex orders.
    pthread_mutex_lock(&deviceLifecycleMutex);
    announceDevice(address, 0, nullptr);
    pthread_mutex_unlock(&deviceLifecycleMutex);
}

void announceEveryDevice(uint16_t connectionId, const MessageHeader* request) {
    // Copy the addresses first: announcing walks the device list again per
    // device, and no list lock may be held across a send.
    size_t capacity = 64;
    for (;;) {
        auto* addresses = static_cast<uint32_t*>(calloc(capacity, sizeof(uint32_t)));
        if (addresses == nullptr) {
            return;
        }
        const size_t count = copyDeviceAddresses(addresses, capacity);
        // A full buffer may mean more devices, so the loop doubles the buffer and copies again;
        // 100 devices fill 64 slots, then fit in 128. At 65536 it stops growing and announces what
        // it copied.
        if (count == capacity && capacity < 65536) {
            free(addresses);
            capacity *= 2;
            continue;
        }
        for (size_t i = 0; i < count; i++) {
            announceDevice(addresses[i], connectionId, request);
        }
        free(addresses);
        return;
    }
}

MessageHeader* buildDeviceAnnounceMessage(uint32_t deviceAddress, uint16_t vendorId, uint16_t productId, uint8_t state,
                                          const char* manufacturer, const char* product, const char* serial,
                                          const uint8_t* descriptors, const uint8_t* boundUuid,
                                          const sockaddr_storage* boundAddress, const char* bindingClientText,
                                          const char* boundDetailText, const MessageHeader* request) {
    MessageHeader* message =
        newMessage({.type = kMsgDeviceAnnounce, .payloadLength = kDeviceAnnounceSize, .replyTo = request});
    if (message == nullptr) {
        return nullptr;
    }
    uint8_t* p = messagePayload(message);
    // Numbers are copied in host byte order. Vendor id goes at 0, product id at 2, 64-byte texts
    // at 4 and 68, the address at 132 and the state at 136.
    memcpy(p, &vendorId, 2);
    memcpy(p + 2, &productId, 2);
    putPayloadText(p + 4, 64, manufacturer);
    putPayloadText(p + 68, 64, product);
    memcpy(p + 132, &deviceAddress, 4);
    p[136] = state;
    if (boundUuid != nullptr) {
        memcpy(p + 137, boundUuid, 16);
    }
    if (boundAddress != nullptr) {
        // An IPv4 address, or the IPv4 part of a mapped IPv6 address, goes to offset 153, and
        // other IPv6 addresses go to 290. Nothing is written to the field not chosen, and other
        // families write neither field.
        if (boundAddress->ss_family == AF_INET) {
            memcpy(p + 153, &reinterpret_cast<const sockaddr_in*>(boundAddress)->sin_addr, 4);
        } else if (boundAddress->ss_family == AF_INET6) {
            const in6_addr* v6 = &reinterpret_cast<const sockaddr_in6*>(boundAddress)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(v6)) {
                memcpy(p + 153, v6->s6_addr + 12, 4);
            } else {
                memcpy(p + 290, v6->s6_addr, 16);
            }
        }
    }
    // Zeroed so that an unmatched lookup, which writes nothing, puts an empty nickname in the
    // payload.
    char nickname[64] = {};
    // A null serial is passed as an empty text, so the serial matcher always has a string to
    // compare.
    lookupDeviceNickname(deviceAddress, productId, vendorId, serial != nullptr ? serial : "", nickname);
    putPayloadText(p + 157, 64, nickname);
    if (descriptors != nullptr) {
        p[221] = descriptors[17];
        p[222] = descriptors[22];
        // A result of -1 leaves bytes 223 to 225 unwritten.
        const long classOffset = interfaceClassOffset(descriptors, deviceAddress);
        if (classOffset >= 0) {
            memcpy(p + 223, descriptors + classOffset, 3);
        }
    }
    putPayloadText(p + 226, 64, bindingClientText);
    putPayloadText(p + 306, 128, serial);
    putPayloadText(p + 434, 64, boundDetailText);
    p[498] = coreSettings().hideClientInfo ? 1 : 0;
    return message;
}

namespace {

struct NicknameKey {
    uint32_t address;
    uint16_t productId;
    uint16_t vendorId;
    const char* serial;
};

bool matchNickname(void* item, const void* key) {
    const auto* entry = static_cast<const DeviceNickname*>(item);
    const auto* k = static_cast<const NicknameKey*>(key);
    // An entry keyed by serial names the device with that serial only; an
    // entry keyed by ids may have vendor id 0.
    if (entry->serial[0] != 0) {
        // The comparison is bounded by the entry's serial field. The key's serial is never null,
        // because lookupDeviceNickname replaces null with an empty text.
        return strncmp(entry->serial, k->serial, sizeof entry->serial) == 0;
    }
    if (entry->vendorId == 0xFFFF && entry->productId == 0xFFFF) {
        return entry->address == k->address;
    }
    // An address of 0 matches the model at any address. For example, an entry with both ids set
    // and address 0 names every such device, while one with address 5 names only the device at 5.
    return entry->vendorId == k->vendorId && entry->productId == k->productId &&
           (entry->address == 0 || entry->address == k->address);
}

void copyNickname(void* item, void* out) {
    memcpy(out, static_cast<const DeviceNickname*>(item)->nickname, 64);
    // Forces a terminator, so a nickname filling all 64 bytes is cut to 63 characters.
    static_cast<char*>(out)[63] = 0;
}

} // namespace

void lookupDeviceNickname(uint32_t deviceAddress, uint16_t productId, uint16_t vendorId, const char* serial,
                          char out[64]) {
    if (nicknameList == nullptr) {
        // With no list, or with no matching entry, out is left as the caller passed it.
        return;
    }
    NicknameKey key{deviceAddress, productId, vendorId, serial != nullptr ? serial : ""};
    // The final 1, as in the other single lookups, takes the first matching entry in list order.
    forEachInLockedList(nicknameList, matchNickname, copyNickname, &key, out, 1);
}
