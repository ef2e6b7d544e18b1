// The control interface of calvixd as its client sees it, beyond the
// handshake words and request codes the daemon's controlcodes.h holds: the
// interface version, the bounds of the wire and the error numbers the
// client API reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calvixd/control/controlcodes.h"

// The one version of the interface this client speaks.
constexpr uint32_t CORE_INTERFACE_VERSION = 0x3A000;
// The daemon answers requests other than version and start-up state only
// once its start-up state is above this.
constexpr uint32_t CORE_STARTUP_STATE_READY_ABOVE = 99;

// Error numbers of the client API (Windows system error codes, as the
// daemon uses them, plus the private range).
enum : uint32_t {
    API_ERROR_FILE_NOT_FOUND = 2,          // rule to remove not found
    API_ERROR_ACCESS_DENIED = 9,           // the daemon's group check refused us
    API_ERROR_NOT_ENOUGH_MEMORY = 8,
    API_ERROR_BAD_COMMAND = 17,            // no open error stored
    API_ERROR_GEN_FAILURE = 31,
    API_ERROR_NOT_SUPPORTED = 50,
    API_ERROR_INVALID_PARAMETER = 87,
    API_ERROR_INSUFFICIENT_BUFFER = 122,
    API_ERROR_SERVICE_NOT_ACTIVE = 162,    // daemon not running or still starting
    API_ERROR_PARTIAL_COPY = 299,          // buffer too small for the whole list
    API_ERROR_IO_PENDING = 997,            // a wait ran out of time
    API_ERROR_CONNECT_FAILED = 1061,
    API_ERROR_TRANSFER_FAILED = 1065,
    API_ERROR_ALREADY_DONE = 1247,
    API_ERROR_DEVICE_STATE = 1351,
    API_ERROR_DEVICE_NOT_FOUND = 1354,
    API_ERROR_SERVER_NOT_FOUND = 1355,
    API_ERROR_CLIENT_NOT_FOUND = 1356,
    API_ERROR_BAD_DATA = 1359,             // a reply that breaks the wire's bounds
    API_ERROR_LOCK_TIMEOUT = 1460,
    API_ERROR_VERSION = 1613,
    API_ERROR_IPC = 0xF0000003,
};

// Longest text the daemon takes in a device policy rule or a callback
// address: it reads a policy rule list only up to texts of 254 bytes and
// drops a callback request of 255 bytes or more without a reply.
constexpr size_t CORE_MAX_REQUEST_TEXT = 254;
// Longest text a client may put into a rule of its own (a new IP filter or
// ACL rule).
constexpr size_t API_MAX_RULE_INPUT = 255;
// Longest text the client accepts on the wire (snapshot texts, rule texts
// the daemon hands out) and so may send back unchanged.
constexpr size_t CORE_MAX_WIRE_TEXT = 1024;
// Most rules in an IP filter list or an ACL.
constexpr uint32_t CORE_MAX_RULES = 1024;
// Most device policy rules in one request.
constexpr uint32_t CORE_MAX_POLICY_RULES = 65535;
