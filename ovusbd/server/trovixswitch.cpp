/*
 * Handles message 75 by storing the Trovix setting and starting the service, or by stopping it, as
 * the payload's first byte chooses.
 */
#include "ovusbd/server/trovixswitch.h"

#include "ovusbd/base/config.h"
#include "ovusbd/clients/transport.h"

void startTrovixService() {
    setConfigString("Trovix", "1");
    startOrStopService("Trovix", 1);
}

void stopTrovixService() {
    startOrStopService("Trovix", 0);
}

void handleTrovixSwitchRequest(uint16_t, const MessageHeader* request) {
    if (messagePayload(request)[0] != 0) {
        startTrovixService();
    } else {
        stopTrovixService();
    }
}
