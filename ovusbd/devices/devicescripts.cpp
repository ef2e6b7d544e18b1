/*
 * Decides a client's request to have a device ignored. handleDeviceIgnoreRequest reads the vendor,
 * product and optional serial from message 61 and first asks ignoreDeviceRefusal whether the entry
 * could be added at all. If an "OnDeviceIgnore" command is configured, it runs it through
 * runDeviceIgnoreScript and adds the entry only when scriptAllows accepts the exit code.
 * runDeviceIgnoreScript fills the command's placeholders with the hex ids, the connection's client
 * text and its address from connectionAddressText. Only refusals for a bad serial or a full list
 * are logged, on the asking connection.
 */
#include "ovusbd/devices/devicescripts.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ovusbd/base/config.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/scriptcommand.h"
#include "ovusbd/base/util.h"
#include "ovusbd/clients/clienttransmit.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/protocol/servermessages.h"
#include "ovusbd/usb/ignoreddevices.h"

namespace {

// The serial text starts after the two u16 ids and the one-byte flag: 2 + 2 + 1 = 5.
constexpr uint32_t kSerialOffset = 5;
// The serial is read only from requests that carry its whole field.
constexpr uint32_t kSerialPayloadAbove = 132;
// At most 127 bytes are copied, so the 128-byte buffer always keeps a terminating zero.
constexpr size_t kSerialMax = 127;

}  // namespace

void connectionAddressText(uint16_t connectionId, char out[64]) {
    // Emptied first so that a failed address lookup leaves empty text; if formatting returns null,
    // out is emptied again.
    out[0] = '\0';
    sockaddr_storage remote = {};
    if (getConnectionRemoteAddress(connectionId, &remote) &&
        formatSocketAddress(reinterpret_cast<const sockaddr*>(&remote), out, 64) == nullptr) {
        out[0] = '\0';
    }
}

bool scriptAllows(int exitCode, uint16_t askingConnection, const char* eventName) {
    switch (exitCode) {
        case 1:
            return true;
        case 0:
        case -1:
            return false;
        case 2:
            // Only this exit code answers the client; every other refusal is silent to it.
            sendToConnection(askingConnection, buildTextMessage("INSUFFICIENT_PERMISSIONS_MSG"));
            return false;
        default:
            logMessage(3, "Unknown return value %d from %s", exitCode, eventName);
            return false;
    }
}

bool runDeviceIgnoreScript(const char* script, uint16_t connectionId, uint16_t vendorId, uint16_t productId,
                           const char* serial) {
    // clientText starts zeroed, so it is an empty string unless getConnectionClientText writes
    // into it.
    char vendor[8], product[8], clientText[64] = {}, clientIp[64];
    snprintf(vendor, sizeof vendor, "%04x", vendorId);
    snprintf(product, sizeof product, "%04x", productId);
    getConnectionClientText(connectionId, clientText);
    connectionAddressText(connectionId, clientIp);
    // Without a serial "$SERIAL$" stays as the administrator wrote it.
    const char* pairs[] = {"$VENDOR_ID$", vendor,     "$PRODUCT_ID$", product, "$CLIENT_ID$",
                           clientText,    "$CLIENT_IP$", clientIp,    "$SERIAL$", serial};
    // With 8 instead of 10 entries the last pair ("$SERIAL$", serial) is dropped, so a null serial
    // is never handed over as a replacement.
    char* line = fillScriptCommand(script, pairs, serial != nullptr ? 10 : 8);
    if (line == nullptr) {
        // A null command line is reported as out of memory, and the request is refused.
        logMessage(3, "Error %d starting OnDeviceIgnore, %s", ENOMEM, strerror(ENOMEM));
        return false;
    }
    const int code = runScriptForExitCode(line, "OnDeviceIgnore", "onDeviceIgnore script");
    // The filled command line is heap memory owned here; it is freed once the script has ended.
    free(line);
    return scriptAllows(code, connectionId, "OnDeviceIgnore");
}

void handleDeviceIgnoreRequest(uint16_t connectionId, const MessageHeader* request) {
    const uint8_t* payload = messagePayload(request);
    uint16_t vendorId, productId;
    memcpy(&vendorId, payload, 2);
    memcpy(&productId, payload + 2, 2);
    char serial[kSerialMax + 1] = {};
    // Both the flag and a payload over 132 bytes (5 header bytes plus 127 serial bytes) are
    // needed; a 132-byte payload with the flag set counts as having no serial.
    const bool withSerial = payload[4] != 0 && request->payloadLength > kSerialPayloadAbove;
    if (withSerial) {
        const char* text = reinterpret_cast<const char*>(payload + kSerialOffset);
        // strnlen stops at 127, so an unterminated field copies 127 bytes and the zeroed buffer
        // still ends in '\0'.
        memcpy(serial, text, strnlen(text, kSerialMax));
    }
    // Refused before the script is asked, and again as the list is edited.
    int result = ignoreDeviceRefusal(vendorId, productId, withSerial ? serial : nullptr);
    // Zero means no refusal; only then is the script consulted.
    if (result == 0) {
        char* script = getConfigString("OnDeviceIgnore", nullptr, true);
        // A missing or empty configuration value allows the request without running anything.
        const bool allowed = script == nullptr || script[0] == '\0' ||
                             runDeviceIgnoreScript(script, connectionId, vendorId, productId, withSerial ? serial : nullptr);
        free(script);
        // A script refusal sets result to 0, so neither warning below is logged.
        result = allowed ? ignoreDevice(vendorId, productId, withSerial ? serial : nullptr) : 0;
    }
    if (result == -EINVAL) {
        logConnectionMessage(connectionId, 4,
                             "Warning, refusing to ignore device %04x:%04x for connection %u: its serial holds ',' or a "
                             "control character",
                             vendorId, productId, connectionId);
    } else if (result == -ENOSPC) {
        logConnectionMessage(connectionId, 4,
                             "Warning, refusing to ignore device %04x:%04x for connection %u: %zu devices are ignored",
                             vendorId, productId, connectionId, kMaxIgnoredDevices);
    }
}
