/*
 * Wires the protocol layer into start-up. buildNetworkServices fills the global serviceList with a
 * listener, a reverse dialler and a trovix service, and makes the connection list with
 * protocolConnectionCallbacks. Each phase wrapper (init, listen, start, release, stop) forwards to
 * its run call only when serviceList exists, so the wrappers do nothing after a failed build.
 * Start-up calls them in the order build, init, listen, then start (or release after a failed
 * listen), and later stop, client removal and free.
 */
#include "ovusbd/server/networkserver.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/coresettings.h"
#include "ovusbd/base/log.h"
#include "ovusbd/clients/connection.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/clients/transport.h"
#include "ovusbd/devices/bindinglist.h"
#include "ovusbd/devices/bindqueue.h"
#include "ovusbd/devices/devicebinding.h"
#include "ovusbd/scripts/eventscripts.h"
#include "ovusbd/server/handlers.h"
#include "ovusbd/transports/reverseservice.h"
#include "ovusbd/transports/tcpservice.h"
#include "ovusbd/transports/tlsservice.h"
#include "ovusbd/trovix/trovixservice.h"

namespace {
// What a leaving client leaves behind: its bound devices, and the counts of
// the log records it caused.
void releaseLeavingClient(uint16_t connectionId) {
    // Reached through the second slot of protocolConnectionCallbacks when a connection leaves.
    unbindConnectionDevices(connectionId);
    flushConnectionLog(connectionId);
}

// True when the connection still has at least one binding; used as the last callback slot.
bool holdsDevice(uint16_t connectionId) {
    return countConnectionBindings(connectionId) > 0;
}
} // namespace

// Aggregate initialisation is positional, so this order must match the field order of
// ConnectionCallbacks.
const ConnectionCallbacks protocolConnectionCallbacks = {dispatchMessage,          releaseLeavingClient,
                                                          isBindingIdInUse,         startClientConnectScript,
                                                          startClientDisconnectScript, holdsDevice};

void setUpMessageHandlers() {
    fillMessageHandlerTable();
}

int startBindProcessing() {
    // Negative errno results pass through unchanged; 0 and any positive result both become 1, so
    // the caller only tests for a value below zero.
    const int rc = startBindQueue();
    return rc < 0 ? rc : 1;
}

void stopBindProcessing() {
    stopBindQueue();
}

void buildNetworkServices(const CoreSettings& settings) {
    // A certificate path selects the TLS form of every service. The connection list is still made
    // when this step fails, and listenNetworkServices then refuses to start.
    int rc = createServiceList(settings.sslCertPath != nullptr);
    if (rc < 0) {
        // rc is a negative errno, so -ENOMEM is logged as error 12 with its text.
        logMessage(3, "Error %d building the network services, %s", -rc, strerror(-rc));
    }
    rc = createConnectionList(settings, &protocolConnectionCallbacks);
    if (rc < 0) {
        logMessage(3, "Error %d making the connection list, %s", -rc, strerror(-rc));
    }
}

void initNetworkServices() {
    // The null check makes these wrappers no-ops after a failed build or after destroyServiceList.
    if (serviceList != nullptr) {
        runServiceInit();
    }
}

bool listenNetworkServices(int* boundPort) {
    // Without its lists the server cannot serve anyone: that is a failed start.
    if (serviceList == nullptr || !connectionListExists()) {
        return false;
    }
    return runServiceListen(boundPort);
}

void startNetworkServices() {
    if (serviceList != nullptr) {
        runServiceStart();
    }
}

void releaseNetworkServices() {
    if (serviceList != nullptr) {
        runServiceRelease();
    }
}

void stopNetworkServices() {
    if (serviceList != nullptr) {
        runServiceStop(1);
    }
}

void removeAllClients(const char* reason) {
    if (connectionListExists()) {
        removeAllClientConnections(reason);
    }
}

void freeNetworkServices() {
    destroyConnectionList();
    destroyServiceList();
}

int createServiceList(bool tls) {
    // The list goes into the global at once, so items appended before a later failure stay there
    // for destroyServiceList to release.
    serviceList = createLockedList();
    if (serviceList == nullptr) {
        return -ENOMEM;
    }
    const CoreSettings& core = coreSettings();
    const TlsSettings settings = {core.sslCertPath, core.sslCaPath, core.sslCrlPath, core.sslRequireClientCerts,
                                  kTlsHandshakeTimeoutMs, kTlsFirstByteTimeoutMs};
    NetworkService* listener = tls ? createTlsService(&settings) : createTcpService();
    // An item the list did not take is freed here; earlier items remain in serviceList.
    if (listener == nullptr || appendToLockedList(serviceList, listener) != 0) {
        free(listener);
        return -ENOMEM;
    }
    NetworkService* reverse = tls ? createTlsReverseService(&settings) : createTcpReverseService();
    if (reverse == nullptr || appendToLockedList(serviceList, reverse) != 0) {
        free(reverse);
        return -ENOMEM;
    }
    // Without TLS the trovix service gets a null settings pointer.
    NetworkService* trovix = createTrovixService(tls ? &settings : nullptr);
    if (trovix == nullptr || appendToLockedList(serviceList, trovix) != 0) {
        if (trovix != nullptr) {
            // The trovix service is deinitialised before being freed.
            trovix->deinit(trovix);
            free(trovix);
        }
        return -ENOMEM;
    }
    return 0;
}

void destroyServiceList() {
    if (serviceList == nullptr) {
        return;
    }
    // Deinit runs while the services are still in the list, then freeService frees each item.
    // Resetting to null makes a second call, and every phase wrapper, do nothing.
    runServiceDeinit();
    clearLockedList(serviceList, freeService);
    destroyLockedList(serviceList);
    serviceList = nullptr;
}
