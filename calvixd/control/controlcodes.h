// The control interface of calvixd, shared by the daemon and its command-line
// tool: the handshake words and the request codes. Header only, so the tool
// takes nothing else of the daemon along.
//
// Every integer on this wire is little-endian (the machine's own order);
// one request per connection, the daemon closes it after the reply.
#pragma once

#include <cstdint>

// Handshake: the client sends the magic ("NSFI") and the access flags it
// asks for, the daemon answers with the flags it grants.
constexpr uint32_t CORE_HANDSHAKE_MAGIC = 0x4946534E;
constexpr uint32_t CORE_ACCESS_DENIED = 0x80000000;

// The u32 that opens every request after the handshake.
enum CoreRequest : uint32_t {
    CORE_REQ_GET_SNAPSHOT = 0x1002,
    CORE_REQ_SHARE_DEVICE = 0x1003,
    CORE_REQ_UNSHARE_DEVICE = 0x1004,
    CORE_REQ_SET_TCP_PORT = 0x1006,
    CORE_REQ_GET_STARTUP_STATE = 0x1007,
    CORE_REQ_SET_DEVICE_TIMEOUT = 0x1009,
    CORE_REQ_SET_DEVICE_NICKNAME = 0x100A,
    CORE_REQ_GET_IP_FILTERS = 0x1010,
    CORE_REQ_SET_IP_FILTERS = 0x1012,
    CORE_REQ_CONNECT_DEVICE = 0x1016,
    CORE_REQ_DISCONNECT_DEVICE = 0x1017,
    CORE_REQ_ADD_CALLBACK = 0x1018,
    CORE_REQ_REMOVE_CALLBACK = 0x1019,
    CORE_REQ_SET_LISTEN_ADDRESS = 0x101B,
    CORE_REQ_SET_DEVICE_RESET_METHOD = 0x101E,
    CORE_REQ_GET_DEVICE_ACL = 0x101F,
    CORE_REQ_SET_DEVICE_ACL = 0x1020,
    CORE_REQ_RESERVED_1021 = 0x1021,
    CORE_REQ_GET_DEVICE_DATA = 0x1022,
    CORE_REQ_SHARE_DEVICE_EX = 0x1023,
    CORE_REQ_SET_AUTO_SHARE_MODE = 0x1024,
    CORE_REQ_ADD_SERVER = 0x2001,
    CORE_REQ_REMOVE_SERVER = 0x2002,
    CORE_REQ_RESERVED_2003 = 0x2003,
    CORE_REQ_RESERVED_2004 = 0x2004,
    CORE_REQ_GET_DEVICE_INSTANCE_ID = 0x200E,
    CORE_REQ_ADD_EXCLUSION = 0x3002,
    CORE_REQ_REMOVE_EXCLUSION = 0x3003,
    CORE_REQ_SET_OBJECT_FLAGS = 0x3004,
    CORE_REQ_GET_VERSION = 0x3007,
    CORE_REQ_REGISTER_NOTIFY_QUEUE = 0x3008,
    CORE_REQ_UNREGISTER_NOTIFY_QUEUE = 0x3009,
    CORE_REQ_GET_DEVICE_POLICY = 0x300B,
    CORE_REQ_SET_DEVICE_POLICY = 0x300C,
};
