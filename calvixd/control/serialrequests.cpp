/*
 * Runs each operation of the wrapped CCoreRequests under one mutex, m_turn, so only one reaches
 * m_core at a time. Each method creates a CTurn local, which waits for m_turn, then passes its
 * arguments unchanged to the same method of m_core and returns whatever it returns. The turn
 * belongs to that local, so it lasts from before the core call until the method returns or the
 * core throws. If the wait runs past m_waitMs or m_stop ends it, the CTurn constructor throws
 * instead, and the core operation is never called.
 */
#include "calvixd/control/serialrequests.h"

// core and stop are stored as given and used by every later call; waitMs bounds each separate wait
// for the turn, not the total time spent waiting.
CSerialRequests::CSerialRequests(CCoreRequests* core, CEvent* stop, int waitMs)
    : m_core(core), m_stop(stop), m_waitMs(waitMs)
{
}

CSerialRequests::CTurn::CTurn(CSerialRequests* owner) : m_guard(&owner->m_turn)
{
    // m_waiting is atomic so that GetWaiting can read it from other threads. It is raised before
    // the wait and lowered after it, so it counts only callers still blocked. The caller that
    // holds the turn is not counted.
    owner->m_waiting++;
    int result = m_guard.LockAbortable(owner->m_stop, owner->m_waitMs);
    owner->m_waiting--;
    // Both a timeout and a stop give a result other than SYNC_OK. The exception is allocated with
    // new, and whoever catches it must delete it. ServeRequest does this after logging it.
    if (result != SYNC_OK)
        throw new CExceptionEx(MODULE_USBCOREIFACE, CORE_LINE_REQUEST_WAIT, ERROR_TIMEOUT);
}

void CSerialRequests::GetSnapshot(std::vector<DeviceInfo>* devices, std::vector<ConnectionInfo>* connections,
                                  std::vector<DeviceClientInfo>* clients)
{
    // The turn must be a named local. An unnamed temporary would be destroyed at the end of its
    // statement, which would give up the turn before m_core is called.
    CTurn turn(this);
    m_core->GetSnapshot(devices, connections, clients);
}

void CSerialRequests::SetTcpPort(uint16_t port)
{
    CTurn turn(this);
    m_core->SetTcpPort(port);
}

void CSerialRequests::SetListenAddress(const ADDRESS& address)
{
    CTurn turn(this);
    m_core->SetListenAddress(address);
}

void CSerialRequests::SetAutoShareMode(uint32_t mode)
{
    CTurn turn(this);
    m_core->SetAutoShareMode(mode);
}

void CSerialRequests::ShareDevice(uint32_t deviceId, uint32_t parameter)
{
    CTurn turn(this);
    m_core->ShareDevice(deviceId, parameter);
}

void CSerialRequests::UnshareDevice(uint32_t deviceId)
{
    CTurn turn(this);
    m_core->UnshareDevice(deviceId);
}

void CSerialRequests::ConnectDevice(uint32_t deviceId, uint32_t clientId)
{
    CTurn turn(this);
    m_core->ConnectDevice(deviceId, clientId);
}

void CSerialRequests::DisconnectDevice(uint32_t deviceId)
{
    CTurn turn(this);
    m_core->DisconnectDevice(deviceId);
}

void CSerialRequests::GetIpFilters(uint8_t* mode, std::vector<std::string>* rules)
{
    CTurn turn(this);
    m_core->GetIpFilters(mode, rules);
}

void CSerialRequests::SetIpFilters(uint8_t mode, const std::vector<std::string>& rules)
{
    CTurn turn(this);
    m_core->SetIpFilters(mode, rules);
}

void CSerialRequests::GetDeviceAcl(uint32_t deviceId, uint8_t* mode, std::vector<std::string>* rules)
{
    CTurn turn(this);
    m_core->GetDeviceAcl(deviceId, mode, rules);
}

void CSerialRequests::SetDeviceAcl(uint32_t deviceId, uint8_t mode, const std::vector<std::string>& rules)
{
    CTurn turn(this);
    m_core->SetDeviceAcl(deviceId, mode, rules);
}

void CSerialRequests::SetDeviceTimeout(uint32_t deviceId, uint32_t seconds)
{
    CTurn turn(this);
    m_core->SetDeviceTimeout(deviceId, seconds);
}

void CSerialRequests::SetDeviceNickname(uint32_t deviceId, const std::string& nickname)
{
    CTurn turn(this);
    m_core->SetDeviceNickname(deviceId, nickname);
}

void CSerialRequests::SetDeviceResetMethod(uint32_t deviceId, uint32_t method)
{
    CTurn turn(this);
    m_core->SetDeviceResetMethod(deviceId, method);
}

void CSerialRequests::GetDeviceData(uint32_t deviceId, std::vector<uint8_t>* block)
{
    CTurn turn(this);
    m_core->GetDeviceData(deviceId, block);
}

uint32_t CSerialRequests::AddCallbackConnection(const std::string& address, uint16_t port, uint32_t kind)
{
    CTurn turn(this);
    return m_core->AddCallbackConnection(address, port, kind);
}

void CSerialRequests::RemoveCallbackConnection(uint32_t id)
{
    CTurn turn(this);
    m_core->RemoveCallbackConnection(id);
}

void CSerialRequests::AddExclusion(uint32_t serverId, uint32_t deviceId)
{
    CTurn turn(this);
    m_core->AddExclusion(serverId, deviceId);
}

void CSerialRequests::RemoveExclusion(uint32_t serverId, uint32_t deviceId)
{
    CTurn turn(this);
    m_core->RemoveExclusion(serverId, deviceId);
}

void CSerialRequests::SetObjectFlags(uint32_t objectId, uint32_t flags)
{
    CTurn turn(this);
    m_core->SetObjectFlags(objectId, flags);
}

void CSerialRequests::GetDeviceInstanceId(uint32_t serverId, uint32_t deviceId, std::string* text)
{
    CTurn turn(this);
    m_core->GetDeviceInstanceId(serverId, deviceId, text);
}

void CSerialRequests::GetDevicePolicy(uint8_t selector, uint8_t* mode, std::vector<DevicePolicyRule>* rules)
{
    CTurn turn(this);
    m_core->GetDevicePolicy(selector, mode, rules);
}

void CSerialRequests::SetDevicePolicy(uint8_t selector, uint8_t mode, const std::vector<DevicePolicyRule>& rules)
{
    CTurn turn(this);
    m_core->SetDevicePolicy(selector, mode, rules);
}

int CSerialRequests::RegisterNotifyQueue(int queueId, const struct ucred& peer)
{
    CTurn turn(this);
    return m_core->RegisterNotifyQueue(queueId, peer);
}

void CSerialRequests::UnregisterNotifyQueue(int queueId, const struct ucred& peer)
{
    CTurn turn(this);
    m_core->UnregisterNotifyQueue(queueId, peer);
}
