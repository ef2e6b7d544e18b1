// The core operations behind the control requests, run one at a time: the
// control server reads and answers its connections side by side, but the
// core object serves one request after the other. Each operation takes the
// lock for its own duration only; a request's reading, and its reply's
// writing, run outside it.
#pragma once

#include <atomic>

#include "calvixd/control/corerequests.h"
#include "sys/thread"

// The error record of a request that could not have its turn (module
// MODULE_USBCOREIFACE).
constexpr uint16_t CORE_LINE_REQUEST_WAIT = 2983;

class CSerialRequests : public CCoreRequests {
public:
    // core is not owned; stop (not owned) ends a wait for the turn. A wait
    // longer than waitMs, or ended by stop, throws
    // CExceptionEx*(MODULE_USBCOREIFACE, CORE_LINE_REQUEST_WAIT, 1460).
    CSerialRequests(CCoreRequests* core, CEvent* stop, int waitMs);

    // Neither takes the turn: both are read by many threads at once.
    uint32_t GetStartupState() const override { return m_core->GetStartupState(); }
    void LogDebug(uint16_t module, uint32_t line, uint32_t error) override { m_core->LogDebug(module, line, error); }

    void GetSnapshot(std::vector<DeviceInfo>* devices, std::vector<ConnectionInfo>* connections,
                     std::vector<DeviceClientInfo>* clients) override;
    void SetTcpPort(uint16_t port) override;
    void SetListenAddress(const ADDRESS& address) override;
    void SetAutoShareMode(uint32_t mode) override;
    void ShareDevice(uint32_t deviceId, uint32_t parameter) override;
    void UnshareDevice(uint32_t deviceId) override;
    void ConnectDevice(uint32_t deviceId, uint32_t clientId) override;
    void DisconnectDevice(uint32_t deviceId) override;
    void GetIpFilters(uint8_t* mode, std::vector<std::string>* rules) override;
    void SetIpFilters(uint8_t mode, const std::vector<std::string>& rules) override;
    void GetDeviceAcl(uint32_t deviceId, uint8_t* mode, std::vector<std::string>* rules) override;
    void SetDeviceAcl(uint32_t deviceId, uint8_t mode, const std::vector<std::string>& rules) override;
    void SetDeviceTimeout(uint32_t deviceId, uint32_t seconds) override;
    void SetDeviceNickname(uint32_t deviceId, const std::string& nickname) override;
    void SetDeviceResetMethod(uint32_t deviceId, uint32_t method) override;
    void GetDeviceData(uint32_t deviceId, std::vector<uint8_t>* block) override;
    uint32_t AddCallbackConnection(const std::string& address, uint16_t port, uint32_t kind) override;
    void RemoveCallbackConnection(uint32_t id) override;
    void AddExclusion(uint32_t serverId, uint32_t deviceId) override;
    void RemoveExclusion(uint32_t serverId, uint32_t deviceId) override;
    void SetObjectFlags(uint32_t objectId, uint32_t flags) override;
    void GetDeviceInstanceId(uint32_t serverId, uint32_t deviceId, std::string* text) override;
    void GetDevicePolicy(uint8_t selector, uint8_t* mode, std::vector<DevicePolicyRule>* rules) override;
    void SetDevicePolicy(uint8_t selector, uint8_t mode, const std::vector<DevicePolicyRule>& rules) override;
    int RegisterNotifyQueue(int queueId, const struct ucred& peer) override;
    void UnregisterNotifyQueue(int queueId, const struct ucred& peer) override;

    // Operations waiting for their turn now.
    int GetWaiting() const { return m_waiting.load(); }

private:
    // Holds the turn for one operation.
    class CTurn {
    public:
        explicit CTurn(CSerialRequests* owner);

    private:
        CMutexGuard m_guard;
    };

    CCoreRequests* m_core;
    CEvent* m_stop;
    int m_waitMs;
    CMutex m_turn;
    std::atomic<int> m_waiting{0};
};
