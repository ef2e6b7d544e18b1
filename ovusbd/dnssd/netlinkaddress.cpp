/*
 * Decodes netlink RTM_NEWADDR and RTM_DELADDR datagrams into AddressEvents, and keeps a bounded
 * set of interface and address pairs. The caller feeds each parsed event to updateAddressSet,
 * whose result tells whether the address is new.
 */
#include "ovusbd/dnssd/netlinkaddress.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

namespace {

size_t align4(size_t length) {
    // Rounds up to a multiple of 4, the netlink padding for messages and attributes: 5 becomes 8,
    // and 8 stays 8.
    return (length + 3) & ~size_t(3);
}

} // namespace

int parseAddressMessages(const uint8_t* bytes, size_t length, AddressEvent* events, int maxEvents, int* stored) {
    *stored = 0;
    size_t offset = 0;
    while (offset < length) {
        nlmsghdr header;
        if (length - offset < sizeof header) {
            return -EPROTO;
        }
        memcpy(&header, bytes + offset, sizeof header);
        // Comparing with the bytes left keeps every read inside the buffer, even when a header
        // claims more than arrived.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) {
            return -EPROTO;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            break;
        }
        const uint8_t* message = bytes + offset + sizeof header;
        const size_t messageLength = header.nlmsg_len - sizeof header;
        if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) {
            ifaddrmsg info;
            if (messageLength < sizeof info) {
                return -EPROTO;
            }
            memcpy(&info, message, sizeof info);
            size_t at = align4(sizeof info);
            // Messages of any family other than AF_INET skip their attributes and yield no events.
            while (info.ifa_family == AF_INET && at < messageLength) {
                rtattr attribute;
                if (messageLength - at < sizeof attribute) {
                    return -EPROTO;
                }
                memcpy(&attribute, message + at, sizeof attribute);
                if (attribute.rta_len < sizeof attribute || attribute.rta_len > messageLength - at) {
                    return -EPROTO;
                }
                if (attribute.rta_type == IFA_LOCAL) {
                    // IFA_LOCAL must be the attribute header plus exactly 4 bytes, an rta_len of
                    // 8. Any other length rejects the datagram.
                    if (attribute.rta_len != sizeof attribute + 4) {
                        return -EPROTO;
                    }
                    // Beyond maxEvents, addresses are dropped while the walk and its checks go on.
                    if (*stored < maxEvents) {
                        AddressEvent& event = events[(*stored)++];
                        event.added = header.nlmsg_type == RTM_NEWADDR;
                        event.interfaceIndex = int(info.ifa_index);
                        memcpy(&event.address, message + at + sizeof attribute, 4);
                    }
                }
                at += align4(attribute.rta_len);
            }
        }
        // If padding takes offset to or past length, the loop ends normally.
        offset += align4(header.nlmsg_len);
    }
    return *stored;
}

bool updateAddressSet(AddressSet* set, const AddressEvent* event) {
    int found = -1;
    for (int i = 0; i < set->count; i++) {
        if (set->entries[i].interfaceIndex == event->interfaceIndex && set->entries[i].address == event->address) {
            found = i;
            break;
        }
    }
    if (!event->added) {
        if (found >= 0) {
            // Later entries shift down to keep the array dense and in insertion order.
            memmove(&set->entries[found], &set->entries[found + 1],
                    sizeof set->entries[0] * size_t(set->count - found - 1));
            set->count--;
        }
        return false;
    }
    if (found >= 0) {
        return false;
    }
    // At 256 entries, entry 0, the oldest, is shifted out before the new pair is appended at the
    // end.
    if (set->count == kMaxKnownAddresses) {
        memmove(&set->entries[0], &set->entries[1], sizeof set->entries[0] * size_t(set->count - 1));
        set->count--;
    }
    set->entries[set->count].interfaceIndex = event->interfaceIndex;
    set->entries[set->count].address = event->address;
    set->count++;
    return true;
}
