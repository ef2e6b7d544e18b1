// The control-interface request as it arrives after the handshake: the u32
// request code and its arguments, little-endian. A pure function of (bytes,
// length) reads it, so the server can take the bytes as they come and ask
// again once more are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "calvixd/control/controlcodes.h"
#include "calvixd/model/coretypes.h"
#include "sys/address.h"

// A nickname is read up to this many bytes; the rest of a longer one is not.
constexpr uint32_t CORE_NICKNAME_LIMIT = 255;
// A callback address of this length or more gets no reply.
constexpr uint32_t CORE_CALLBACK_ADDRESS_LIMIT = 255;
// Longest text of a device policy rule.
constexpr uint32_t CORE_POLICY_TEXT_LIMIT = 254;
// Any local user may send requests, and the daemon runs as root: no length
// or count from the wire may make it hold more than these.
constexpr uint32_t CORE_TEXT_LIMIT = 1024;
constexpr uint32_t CORE_COUNT_LIMIT = 1024;

enum class ControlParse {
    Complete, // the request is whole; `used` bytes make it
    NeedMore, // at least `needed` bytes in all are required
    Invalid,  // a length or value is refused: close without a reply
};

struct ControlParseResult {
    ControlParse status = ControlParse::NeedMore;
    size_t needed = 4;
    size_t used = 0;
};

// The arguments of every request, as far as its code uses them.
struct ControlRequest {
    uint32_t code = 0;
    bool known = false;
    uint32_t serverId = 0;
    uint32_t deviceId = 0;
    uint32_t value = 0; // port, seconds, method, client id, parameter, mode, flags, queue or callback id
    uint32_t kind = 0;
    uint16_t port = 0;
    uint8_t mode = 0;
    uint8_t selector = 0;
    std::string text; // nickname or callback address
    ADDRESS address;
    std::vector<std::string> rules;
    std::vector<DevicePolicyRule> policyRules;
    // SET_DEVICE_ACL or SET_DEVICE_POLICY broke off after its count: the
    // rules read whole so far are applied.
    bool partialList = false;
};

// Checks in this order: the code (4 bytes); then each field of the code's
// layout in wire order, a length or count against its limit before the
// bytes it announces are asked for. Unknown codes are Complete after the
// code (their arguments are drained, not parsed). Never reads past length.
ControlParseResult ParseControlRequest(const uint8_t* data, size_t length, ControlRequest* request);
