// Device data connections: a connection that carries one device's traffic,
// accepted or dialled back, is tied to its client's session connection and
// handed to the server core for as long as the device is served.
#include <cstring>

#include "calvixd/net/networkserver.h"

// Refusal codes of the 'C' exchange.
constexpr uint32_t DATA_REFUSED_OTHER_CONNECTION = 7;
constexpr uint32_t DATA_REFUSED_NOT_FOUND = 15;
constexpr uint32_t DATA_REFUSED_LOCK = 1;
constexpr uint32_t DATA_REFUSED_EXCEPTION = 12;

bool CNetworkServer::AttachDataConnection(uint32_t id, uint32_t kind, const ADDRESS& address, std::string* name,
                                          uint32_t* code)
{
    CMutexGuard sessions(&m_sessionsLock);
    if (sessions.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK) {
        *code = DATA_REFUSED_LOCK;
        return false;
    }
    try {
        auto attach = [&](ClientConnection& connection) {
            if (connection.id != id || connection.address != address || connection.state == CONNECTION_CLOSING)
                return false;
            ++connection.useCount;
            *name = connection.clientName;
            return true;
        };
        for (ClientSession* session : m_sessions) {
            CMutexGuard guard(&session->connectionLock);
            if (guard.LockAbortable(&m_stop, m_settings.lockMs) != SYNC_OK) {
                *code = DATA_REFUSED_LOCK;
                return false;
            }
            for (ClientConnection& connection : session->connections)
                if (connection.kind == kind && attach(connection))
                    return true;
        }
        for (ClientConnection& connection : m_parked)
            if (attach(connection))
                return true;
    } catch (...) {
        *code = DATA_REFUSED_EXCEPTION;
        return false;
    }
    *code = DATA_REFUSED_NOT_FOUND;
    return false;
}

void CNetworkServer::DetachDataConnection(uint32_t id)
{
    CMutexGuard sessions(&m_sessionsLock);
    // Not abortable: the use must be given back during shutdown too.
    if (sessions.Lock(m_settings.lockMs) != SYNC_OK) {
        Debug(__LINE__, ERROR_TIMEOUT);
        return;
    }
    for (ClientSession* session : m_sessions) {
        CMutexGuard guard(&session->connectionLock);
        if (guard.Lock(m_settings.lockMs) != SYNC_OK)
            continue;
        for (ClientConnection& connection : session->connections)
            if (connection.id == id && connection.useCount > 0) {
                --connection.useCount;
                return;
            }
    }
    for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
        if (it->id != id || it->useCount == 0)
            continue;
        // A callback entry that is still configured stays parked.
        if (--it->useCount == 0 && !(IsCallbackId(id) && it->state != CONNECTION_CLOSING)) {
            m_parked.erase(it);
            ReleaseConnection(id);
        }
        return;
    }
}

void CNetworkServer::AcceptDeviceConnection(CSocketBase* socket, uint32_t kind, const ADDRESS& address,
                                            uint16_t port, uint8_t platform, uint32_t expectedId)
{
    (void)port;
    uint8_t record[CONNECT_RECORD_SIZE];
    if (socket->Receive(record, sizeof record, &m_stop) != SOCK_OK)
        return Debug(__LINE__, 0);
    if (!m_owner->UnscrambleConnectRecord(record, sizeof record, platform))
        Debug(__LINE__, 0);
    if (socket->Send(record + 8, 16, &m_stop) != SOCK_OK)
        return Debug(__LINE__, 0);
    uint8_t confirm = 0;
    if (socket->Receive(&confirm, 1, &m_stop) != SOCK_OK || confirm != DATA_CONFIRM)
        return Debug(__LINE__, confirm);
    uint32_t deviceId;
    uint32_t connectionId;
    memcpy(&deviceId, record, sizeof deviceId);
    memcpy(&connectionId, record + 4, sizeof connectionId);
    uint8_t answer = DATA_ANSWER_REFUSED;
    uint32_t code = 0;
    std::string name;
    if (expectedId != 0 && connectionId != expectedId) {
        code = DATA_REFUSED_OTHER_CONNECTION;
    } else if (AttachDataConnection(connectionId, kind, address, &name, &code)) {
        // The data connection bounds its own waits, and a dial-back goes on
        // once its session connection has left.
        ForgetDial(socket);
        socket->SetDeadline(0);
        std::list<DataConnectionEntry>::iterator entry;
        {
            std::lock_guard<std::mutex> lock(m_commandLock);
            entry = m_dataConnections.insert(m_dataConnections.end(), {address, name, socket});
        }
        // Listed first, checked second: a change of the filters either ends
        // this connection through the list or is seen here. The session
        // connection it names may be one the filters dropped, still parked
        // for the data connections it had.
        if (kind == LISTENER_KIND_TCP && RefusedByFilters(address, name))
            code = DATA_REFUSED_NOT_FOUND;
        else
            answer = m_owner->ServeDeviceConnection(socket, kind, address, name, platform, deviceId, connectionId,
                                                    &code);
        {
            std::lock_guard<std::mutex> lock(m_commandLock);
            m_dataConnections.erase(entry);
        }
        DetachDataConnection(connectionId);
    }
    if (answer == DATA_ANSWER_DONE)
        return;
    socket->SetDeadline(m_settings.handshakeMs);
    uint8_t refusal[5] = {answer};
    memcpy(refusal + 1, &code, sizeof code);
    if (socket->Send(refusal, sizeof refusal, &m_stop) != SOCK_OK)
        Debug(__LINE__, 0);
}
