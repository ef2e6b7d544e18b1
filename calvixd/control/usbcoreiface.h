// CUsbCoreIface: the request side of the control interface. After the
// handshake it reads one request code with its arguments, calls the
// matching operation of the core object and writes the reply: u32 1 and
// the reply data, or u32 0 and the error record. Connections are served
// side by side; the core operations run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "calvixd/control/controlreply.h"
#include "calvixd/control/controlrequest.h"
#include "calvixd/control/coreiface.h"
#include "calvixd/control/corerequests.h"
#include "calvixd/control/serialrequests.h"

// Error records the request side makes itself (module MODULE_USBCOREIFACE).
constexpr uint16_t CORE_LINE_UNKNOWN_REQUEST = 2916;
constexpr uint16_t CORE_LINE_NOT_READY = 2981;
constexpr uint16_t CORE_LINE_DEVICE_DATA = 2982;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_INVALID_DATA = 13;

constexpr uint32_t CORE_VERSION = 0x3A000;
constexpr const char CORE_PRODUCT_NAME[] = "USB Calvento for Linux";

class CUsbCoreIface : public CCoreIface {
public:
    // core is not owned and must outlive the server.
    CUsbCoreIface(CCoreRequests* core, const char* socketName, const char* userGroup, const char* adminGroup,
                  const CoreIfaceSettings& settings = CoreIfaceSettings());
    ~CUsbCoreIface() override;

    void HandleRequest(CCoreIfaceConnection* connection) override;
    // Requests read whole and waiting for the one before them to finish.
    int GetWaitingRequests() const { return m_serial.GetWaiting(); }

private:
    void HandleUnknownRequest(CCoreIfaceConnection* connection);
    // Runs the request's handler, or fills the error reply when it fails;
    // false when nothing more is to be sent.
    bool ServeRequest(CCoreIfaceConnection* connection, const ControlRequest& q, const std::vector<uint8_t>& input,
                      size_t used, CControlReply* reply);

    CCoreRequests* m_core;
    // m_core with its operations one at a time: the handlers call this.
    CSerialRequests m_serial;
};
