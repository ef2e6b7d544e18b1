#include "calvixd/control/usbcoreiface.h"

#include "calvixd/control/controlreply.h"
#include "calvixd/control/controlrequest.h"

namespace {

// Requests served before start-up is complete: the rest would race the
// server core's start.
bool ServedBeforeReady(uint32_t code)
{
    return code == CORE_REQ_GET_VERSION || code == CORE_REQ_GET_STARTUP_STATE;
}

// The device data block carries its total size as a u16 at offset 2; only a
// block whose size agrees with it is sent.
bool DeviceDataIsWhole(const std::vector<uint8_t>& block)
{
    return block.size() >= 4 && static_cast<size_t>(block[2] | block[3] << 8) == block.size();
}

// What a request's handler works with.
struct RequestContext {
    CCoreRequests* core;
    CCoreIfaceConnection* connection;
    const ControlRequest& q;
    // Every byte read so far; the request takes the first `used`.
    const std::vector<uint8_t>& input;
    size_t used;
    CControlReply* reply;
};

// Fills the reply and returns true to have it sent; false when the handler
// has written what the peer gets and nothing more is to be sent. Failures
// are thrown as CExceptionEx*.
using RequestHandler = bool (*)(RequestContext& c);

bool Succeeded(CControlReply* reply)
{
    reply->U32(1);
    return true;
}

void ReplyRules(CControlReply* reply, uint8_t mode, const std::vector<std::string>& rules)
{
    reply->U32(1);
    reply->U8(mode);
    reply->U32(static_cast<uint32_t>(rules.size()));
    for (const std::string& rule : rules)
        reply->Text(rule);
}

bool GetSnapshot(RequestContext& c)
{
    std::vector<DeviceInfo> devices;
    std::vector<ConnectionInfo> connections;
    std::vector<DeviceClientInfo> clients;
    c.core->GetSnapshot(&devices, &connections, &clients);
    c.reply->U32(1);
    c.reply->U32(static_cast<uint32_t>(connections.size()));
    for (const ConnectionInfo& info : connections)
        c.reply->Connection(info);
    c.reply->U32(static_cast<uint32_t>(devices.size()));
    for (const DeviceInfo& info : devices)
        c.reply->Device(info);
    c.reply->U32(static_cast<uint32_t>(clients.size()));
    for (const DeviceClientInfo& info : clients)
        c.reply->DeviceClient(info);
    return true;
}

bool GetIpFilters(RequestContext& c)
{
    uint8_t mode = 0;
    std::vector<std::string> rules;
    c.core->GetIpFilters(&mode, &rules);
    ReplyRules(c.reply, mode, rules);
    return true;
}

bool GetDeviceAcl(RequestContext& c)
{
    uint8_t mode = 0;
    std::vector<std::string> rules;
    c.core->GetDeviceAcl(c.q.deviceId, &mode, &rules);
    ReplyRules(c.reply, mode, rules);
    return true;
}

bool GetDeviceData(RequestContext& c)
{
    std::vector<uint8_t> block;
    c.core->GetDeviceData(c.q.deviceId, &block);
    if (!block.empty() && !DeviceDataIsWhole(block))
        throw new CExceptionEx(MODULE_USBCOREIFACE, CORE_LINE_DEVICE_DATA, ERROR_INVALID_DATA);
    c.reply->U32(1);
    c.reply->U32(static_cast<uint32_t>(block.size()));
    c.reply->Bytes(block.data(), block.size());
    return true;
}

bool GetDeviceInstanceId(RequestContext& c)
{
    std::string text;
    c.core->GetDeviceInstanceId(c.q.serverId, c.q.deviceId, &text);
    c.reply->U32(1);
    c.reply->Text(text);
    return true;
}

bool GetVersion(RequestContext& c)
{
    c.reply->U32(1);
    c.reply->U32(CORE_VERSION);
    c.reply->Text(CORE_PRODUCT_NAME);
    return true;
}

// Sends the mode and the rule count first; the rules follow only when the
// client answers that it has room for them.
bool GetDevicePolicy(RequestContext& c)
{
    // A selector other than this daemon's gets mode 0 and no rules.
    uint8_t mode = 0;
    std::vector<DevicePolicyRule> rules;
    c.core->GetDevicePolicy(c.q.selector, &mode, &rules);
    c.reply->U32(1);
    c.reply->U8(mode);
    c.reply->U32(static_cast<uint32_t>(rules.size()));
    c.connection->BeginReply();
    if (!c.connection->Write(c.reply->Get().data(), c.reply->Get().size()))
        return false;
    std::vector<uint8_t> answer(c.input.begin() + static_cast<std::ptrdiff_t>(c.used), c.input.end());
    if (!c.connection->Fill(&answer, 4) || (answer[0] | answer[1] | answer[2] | answer[3]) == 0)
        return false;
    c.reply->Clear();
    for (const DevicePolicyRule& rule : rules)
        c.reply->PolicyRule(rule);
    return true;
}

// One handler per request code ParseControlRequest knows.
const struct {
    uint32_t code;
    RequestHandler handler;
} REQUEST_HANDLERS[] = {
    {CORE_REQ_GET_SNAPSHOT, GetSnapshot},
    {CORE_REQ_SHARE_DEVICE, [](RequestContext& c) { c.core->ShareDevice(c.q.deviceId, 0); return Succeeded(c.reply); }},
    {CORE_REQ_SHARE_DEVICE_EX,
     [](RequestContext& c) { c.core->ShareDevice(c.q.deviceId, c.q.value); return Succeeded(c.reply); }},
    {CORE_REQ_UNSHARE_DEVICE,
     [](RequestContext& c) { c.core->UnshareDevice(c.q.deviceId); return Succeeded(c.reply); }},
    {CORE_REQ_SET_TCP_PORT,
     [](RequestContext& c) { c.core->SetTcpPort(static_cast<uint16_t>(c.q.value)); return Succeeded(c.reply); }},
    {CORE_REQ_GET_STARTUP_STATE,
     [](RequestContext& c) {
         c.reply->U32(1);
         c.reply->U32(c.core->GetStartupState());
         return true;
     }},
    {CORE_REQ_SET_DEVICE_TIMEOUT,
     [](RequestContext& c) { c.core->SetDeviceTimeout(c.q.deviceId, c.q.value); return Succeeded(c.reply); }},
    {CORE_REQ_SET_DEVICE_NICKNAME,
     [](RequestContext& c) { c.core->SetDeviceNickname(c.q.deviceId, c.q.text); return Succeeded(c.reply); }},
    {CORE_REQ_GET_IP_FILTERS, GetIpFilters},
    {CORE_REQ_SET_IP_FILTERS,
     [](RequestContext& c) { c.core->SetIpFilters(c.q.mode, c.q.rules); return Succeeded(c.reply); }},
    {CORE_REQ_CONNECT_DEVICE,
     [](RequestContext& c) { c.core->ConnectDevice(c.q.deviceId, c.q.value); return Succeeded(c.reply); }},
    {CORE_REQ_DISCONNECT_DEVICE,
     [](RequestContext& c) { c.core->DisconnectDevice(c.q.deviceId); return Succeeded(c.reply); }},
    {CORE_REQ_ADD_CALLBACK,
     [](RequestContext& c) {
         uint32_t id = c.core->AddCallbackConnection(c.q.text, c.q.port, c.q.kind);
         c.reply->U32(1);
         c.reply->U32(id);
         return true;
     }},
    {CORE_REQ_REMOVE_CALLBACK,
     [](RequestContext& c) { c.core->RemoveCallbackConnection(c.q.value); return Succeeded(c.reply); }},
    {CORE_REQ_SET_LISTEN_ADDRESS,
     [](RequestContext& c) { c.core->SetListenAddress(c.q.address); return Succeeded(c.reply); }},
    {CORE_REQ_SET_DEVICE_RESET_METHOD,
     [](RequestContext& c) { c.core->SetDeviceResetMethod(c.q.deviceId, c.q.value); return Succeeded(c.reply); }},
    {CORE_REQ_GET_DEVICE_ACL, GetDeviceAcl},
    {CORE_REQ_SET_DEVICE_ACL,
     [](RequestContext& c) { c.core->SetDeviceAcl(c.q.deviceId, c.q.mode, c.q.rules); return Succeeded(c.reply); }},
    {CORE_REQ_GET_DEVICE_DATA, GetDeviceData},
    {CORE_REQ_SET_AUTO_SHARE_MODE,
     [](RequestContext& c) { c.core->SetAutoShareMode(c.q.value); return Succeeded(c.reply); }},
    {CORE_REQ_GET_DEVICE_INSTANCE_ID, GetDeviceInstanceId},
    {CORE_REQ_ADD_EXCLUSION,
     [](RequestContext& c) { c.core->AddExclusion(c.q.serverId, c.q.deviceId); return Succeeded(c.reply); }},
    {CORE_REQ_REMOVE_EXCLUSION,
     [](RequestContext& c) { c.core->RemoveExclusion(c.q.serverId, c.q.deviceId); return Succeeded(c.reply); }},
    {CORE_REQ_SET_OBJECT_FLAGS,
     [](RequestContext& c) { c.core->SetObjectFlags(c.q.deviceId, c.q.value); return Succeeded(c.reply); }},
    {CORE_REQ_GET_VERSION, GetVersion},
    {CORE_REQ_REGISTER_NOTIFY_QUEUE,
     [](RequestContext& c) {
         c.reply->U32(static_cast<uint32_t>(
             c.core->RegisterNotifyQueue(static_cast<int>(c.q.value), c.connection->GetPeer())));
         return true;
     }},
    {CORE_REQ_UNREGISTER_NOTIFY_QUEUE,
     [](RequestContext& c) {
         c.core->UnregisterNotifyQueue(static_cast<int>(c.q.value), c.connection->GetPeer());
         return Succeeded(c.reply);
     }},
    {CORE_REQ_GET_DEVICE_POLICY, GetDevicePolicy},
    {CORE_REQ_SET_DEVICE_POLICY,
     [](RequestContext& c) {
         c.core->SetDevicePolicy(c.q.selector, c.q.mode, c.q.policyRules);
         return Succeeded(c.reply);
     }},
};

RequestHandler FindHandler(uint32_t code)
{
    for (const auto& entry : REQUEST_HANDLERS)
        if (entry.code == code)
            return entry.handler;
    return nullptr;
}

// Reads until the request is whole: false when it is refused, or when the
// peer stops sending first, except for a rule list cut short, which is
// served as far as it came. *used is what the request took of *input.
bool ReadRequest(CCoreIfaceConnection* connection, std::vector<uint8_t>* input, ControlRequest* q, size_t* used)
{
    for (;;) {
        ControlParseResult parsed = ParseControlRequest(input->data(), input->size(), q);
        *used = parsed.used;
        if (parsed.status == ControlParse::Invalid)
            return false;
        if (parsed.status == ControlParse::Complete)
            return true;
        if (!connection->Fill(input, parsed.needed))
            return q->partialList;
    }
}

} // namespace

CUsbCoreIface::CUsbCoreIface(CCoreRequests* core, const char* socketName, const char* userGroup,
                             const char* adminGroup, const CoreIfaceSettings& settings)
    : CCoreIface(socketName, userGroup, adminGroup, settings), m_core(core),
      m_serial(core, GetStopEvent(), settings.requestWaitMs)
{
}

CUsbCoreIface::~CUsbCoreIface()
{
    Stop();
}

void CUsbCoreIface::HandleUnknownRequest(CCoreIfaceConnection* connection)
{
    CExceptionEx* error = new CExceptionEx(MODULE_USBCOREIFACE, CORE_LINE_UNKNOWN_REQUEST, ERROR_NOT_SUPPORTED);
    connection->Drain(0);
    CControlReply reply;
    reply.U32(0);
    reply.Record(*error);
    connection->BeginReply();
    connection->Write(reply.Get().data(), reply.Get().size());
    // A client still sending its arguments is not cut off before it reads
    // the reply.
    connection->Drain(GetSettings().drainMs);
    throw error;
}

void CUsbCoreIface::HandleRequest(CCoreIfaceConnection* connection)
{
    std::vector<uint8_t> input;
    ControlRequest q;
    size_t used = 0;
    if (!ReadRequest(connection, &input, &q, &used))
        return;
    if (!q.known) {
        HandleUnknownRequest(connection);
        return;
    }

    CControlReply reply;
    // The reply's limit counts from here: the wait for the turn and the
    // operation may have taken longer than it, and a request answered late
    // is still answered.
    if (ServeRequest(connection, q, input, used, &reply)) {
        connection->BeginReply();
        connection->Write(reply.Get().data(), reply.Get().size());
    }
}

bool CUsbCoreIface::ServeRequest(CCoreIfaceConnection* connection, const ControlRequest& q,
                                 const std::vector<uint8_t>& input, size_t used, CControlReply* reply)
{
    try {
        if (!ServedBeforeReady(q.code) && m_core->GetStartupState() < 100)
            throw new CExceptionEx(MODULE_USBCOREIFACE, CORE_LINE_NOT_READY, ERROR_NOT_READY);
        RequestHandler handler = FindHandler(q.code);
        RequestContext context{&m_serial, connection, q, input, used, reply};
        return handler ? handler(context) : true;
    } catch (CExceptionEx* error) {
        m_core->LogDebug(error->GetModule(), error->GetLine(), error->GetError());
        reply->Clear();
        reply->U32(0);
        reply->Record(*error);
        delete error;
        return true;
    }
}
