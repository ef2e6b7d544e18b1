/*
 * Builds the daemon's network server. CCoreNetworkServer derives from CNetworkServer and hands it
 * an adapter, CCoreNetworkOwner, through which the server calls back into the USB server core and
 * the core's owner. StartListening stores the addresses, starts the TCP listeners and then the
 * remote-desktop pipe listener, and reports each outcome to the event log; StopListening stops
 * both. CDaemonServerCoreDeps makes one server per call through CreateCoreNetworkServer and also
 * makes the resolver client, casting the core to CUsbServerCoreImpl in both.
 */
#include "calvixd/app/corenetwork.h"

#include "calvixd/net/networkserver.h"
#include "calvixd/server/usbservercoreimpl.h"

namespace {

// The remote-desktop channel's pipe.
const char* const DESKTOP_PIPE_NAME = "calvixdvc.pipe";

// Implements CNetworkServerOwner by forwarding each call to the core or to the core's owner. The
// owner supplies the event log, resolver and platform code; the adapter keeps both pointers and
// deletes neither.
class CCoreNetworkOwner : public CNetworkServerOwner {
public:
    CCoreNetworkOwner(CUsbServerCoreImpl* core, CUsbServerCoreOwner* owner) : m_core(core), m_owner(owner) {}

    uint32_t GetTickMs() override { return m_core->GetTickMs(); }
    void LogDebug(uint16_t module, uint32_t line, uint32_t error) override { m_core->LogDebug(module, line, error); }
    CEventLog* GetEventLog() override { return m_owner->GetEventLog(); }
    void NotifyListeners() override { m_core->NotifyListeners(); }
    Resolver* GetResolver() override { return m_owner->GetResolver(); }
    // The owner's platform code is passed on as the platform byte.
    uint8_t GetPlatformByte() override { return m_owner->GetPlatformCode(); }
    void GetServerId(uint8_t id[16]) override { m_core->GetServerId(id); }
    bool CheckIpFilters(const ADDRESS& address) override { return m_core->CheckIpFilters(address); }
    bool CollectDevices(std::vector<DeviceInfo>* devices) override { return m_core->CollectDeviceInfos(devices); }
    bool UnscrambleConnectRecord(uint8_t* record, size_t size, uint8_t platform) override
    {
        return CUsbServerCoreImpl::UnscrambleConnectRecord(record, size, platform);
    }
    uint8_t ServeDeviceConnection(CSocket* socket, uint32_t kind, const ADDRESS& address,
                                  const std::string& clientName, uint8_t platform, uint32_t deviceId,
                                  uint32_t connectionId, uint32_t* code) override
    {
        return m_core->ServeDeviceConnection(socket, kind, address, clientName, platform, deviceId, connectionId,
                                             code);
    }
    // Throws CExceptionEx*, which the command's thread logs.
    void RemoveCallbackConnection(uint32_t id) override { m_core->RemoveCallbackConnection(id); }
    void ReserveInactiveDevice(uint32_t connectionId, uint32_t deviceId, uint32_t kind, const ADDRESS& address,
                               const std::string& clientName) override
    {
        m_core->ReserveInactiveDevice(connectionId, deviceId, kind, address, clientName);
    }

private:
    CUsbServerCoreImpl* m_core;
    CUsbServerCoreOwner* m_owner;
};

// The server with its adapter, which must be made first and go last.
struct CoreNetworkOwnerHolder {
    CoreNetworkOwnerHolder(CUsbServerCoreImpl* core, CUsbServerCoreOwner* owner) : adapter(core, owner) {}
    CCoreNetworkOwner adapter;
};

// The base order enforces the holder's rule. CoreNetworkOwnerHolder precedes CNetworkServer, so
// adapter exists when its address reaches CNetworkServer's constructor and is destroyed only after
// ~CNetworkServer has run.
class CCoreNetworkServer : private CoreNetworkOwnerHolder, public CNetworkServer {
public:
    CCoreNetworkServer(CUsbServerCoreImpl* core, CUsbServerCoreOwner* owner, const NetworkServerSettings& settings)
        : CoreNetworkOwnerHolder(core, owner), CNetworkServer(&adapter, settings), m_core(core)
    {
    }
    // Stop runs while this object and its adapter are still whole, before any base destructor.
    ~CCoreNetworkServer() override { Stop(); }

    void StartListening(const ADDRESS& v4, const ADDRESS& v6, uint16_t port) override
    {
        // The addresses are stored even when port is 0, which turns TCP off without an error.
        SetListenAddresses(v4, v6, port);
        CEventLog* log = adapter.GetEventLog();
        if (port == 0) {
            if (log)
                log->Print("TCP server disabled in configuration\n");
        } else if (CExceptionEx* error = StartTcpListeners()) {
            const char* format =
                error->GetError() == ERROR_LISTEN_IN_USE
                    ? "Can not start TCP server, selected TCP port is used by another app (error %d module 0x%04x "
                      "line %d)\n"
                : error->GetError() == ERROR_LISTEN_ADDRESS
                    ? "Can not start TCP server, selected network interface is not found (error %d module 0x%04x "
                      "line %d)\n"
                    : "Can not start TCP server, error %d module 0x%04x line %d\n";
            if (log)
                log->Print(format, static_cast<int>(error->GetError()), error->GetModule(), error->GetLine());
            delete error;
        } else if (log) {
            // A family that listens; an all-ones IPv4 address, which
            // switches the family off, says so.
            uint32_t v4State = LISTENER_STATE_OFF;
            uint32_t v6State = LISTENER_STATE_OFF;
            // The first and last outputs are not requested; both states start as
            // LISTENER_STATE_OFF, so an unwritten state logs nothing.
            GetListenerStates(nullptr, &v4State, &v6State, nullptr);
            if (v4State == LISTENER_STATE_RUNNING)
                log->Print("TCPv4 server started on %s\n", ENDPOINT_ADDRESS(v4, port).ToString());
            LogIPv4SwitchedOff(log, v4, v4State);
            if (v6State == LISTENER_STATE_RUNNING)
                log->Print("TCPv6 server started on %s\n", ENDPOINT_ADDRESS(v6, port).ToString());
        }
        // The pipe listener is started in every case, including when TCP is disabled or has
        // failed.
        SetPipeName(DESKTOP_PIPE_NAME);
        if (CExceptionEx* error = StartPipeListener()) {
            const char* format =
                error->GetError() == ERROR_LISTEN_IN_USE
                    ? "Can not start RDP channel, pipe name already in use by another app (error %d module 0x%04x "
                      "line %d)\n"
                    : "Can not start RDP channel, error %d module 0x%04x line %d\n";
            if (log)
                log->Print(format, static_cast<int>(error->GetError()), error->GetModule(), error->GetLine());
            // Unlike a TCP error, a pipe error also goes to the core's debug log with this line
            // number; Report deletes it.
            Report(error, __LINE__);
        } else if (log) {
            log->Print("RDP channel started\n");
        }
    }
    void StopListening() override
    {
        // Both listeners are stopped with state LISTENER_STATE_OFF.
        StopTcpListeners(LISTENER_STATE_OFF);
        StopPipeListener(LISTENER_STATE_OFF);
    }

private:
    // Null is ignored; otherwise the error is logged with its module, the caller's line and its
    // code, then freed, so the caller must not use it afterwards.
    void Report(CExceptionEx* error, uint32_t line)
    {
        if (!error)
            return;
        m_core->LogDebug(error->GetModule(), line, error->GetError());
        delete error;
    }

    CUsbServerCoreImpl* m_core;
};

} // namespace

CNetworkServerIface* CreateCoreNetworkServer(CUsbServerCoreImpl* core, CUsbServerCoreOwner* owner,
                                             const NetworkServerSettings& settings)
{
    // Returns a new heap object on each call; core and owner must outlive it, since it keeps their
    // pointers.
    return new CCoreNetworkServer(core, owner, settings);
}

CNetworkServerIface* CDaemonServerCoreDeps::CreateNetworkServer(CUsbServerCore* core)
{
    // The static_cast requires core to be a CUsbServerCoreImpl.
    return CreateCoreNetworkServer(static_cast<CUsbServerCoreImpl*>(core), GetOwner(), m_settings);
}

CResolverClient* CDaemonServerCoreDeps::CreateResolverClient(CUsbServerCore* core)
{
    // The resolver comes from the owner, and core is cast to CUsbServerCoreImpl the same way.
    return new CResolverClient(GetOwner()->GetResolver(), static_cast<CUsbServerCoreImpl*>(core));
}
