/*
 * Builds and runs the daemon's core object. CUsbCore takes its collaborators from a factory
 * (config file, random source, control server, resolver, server core), starts the control server,
 * loads the stored settings and starts the server core with them. Control requests pass through
 * CUsbCore to the server core; changes that persist then save the configuration, and most changes
 * wake clients through System V message queues they registered. CUsbCoreOwner gives the server
 * core a narrow route back into CUsbCore. The queue list is shared under m_queueMutex, saves under
 * m_saveMutex, and the stop event set by the destructor makes saves and snapshots return early.
 */
#include "calvixd/app/usbcore.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "calvixd/app/corenetwork.h"
#include "calvixd/control/usbcoreiface.h"
#include "calvixd/net/socket.h"
#include "calvixd/server/usbservercoreimpl.h"

namespace {

// A device that the daemon must not reset on share: the only built-in quirk.
const DeviceQuirk BUILT_IN_QUIRK = {QUIRK_BUILT_IN, 0x6547, 0x0232, 1};

// One creation step: null on success, else the error record (an exception of
// another type becomes error 8 with the step's own line).
template <typename Create>
CExceptionEx* CreateStep(Create create, uint32_t line)
{
    try {
        create();
        return nullptr;
    } catch (CExceptionEx* error) {
        return error;
    } catch (...) {
        // Any other exception, such as a failed allocation, is turned into this module's record,
        // so the caller only ever handles CExceptionEx pointers.
        return new CExceptionEx(MODULE_USBCORE, line, ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace

CRandom* CUsbCoreFactory::CreateRandom()
{
    return new CRandom();
}

CCoreIface* CUsbCoreFactory::CreateControlServer(CUsbCore* core, const char* socketName, const char* userGroup,
                                                 const char* adminGroup)
{
    // The control server gets the core itself, so its requests call back into the methods below.
    return new CUsbCoreIface(core, socketName, userGroup, adminGroup, m_settings.control);
}

Resolver* CUsbCoreFactory::CreateResolver(int maxWorkers, int idleMs)
{
    return new Resolver(maxWorkers, idleMs);
}

CUsbServerCore* CUsbCoreFactory::CreateServerCore(CUsbCore* core)
{
    // Made through CreateDeviceServerCore at the end of this file, with the network part of the
    // factory's settings.
    return CreateDeviceServerCore(core, m_settings.network);
}

CConfigFile* CUsbCoreFactory::CreateConfigFile()
{
    return new CConfigFile();
}

CUsbCore::CUsbCore(CEventLog* eventLog, CUsbCoreFactory* factory)
    : m_eventLog(eventLog), m_debugLines(std::make_unique<CPeerLog>(eventLog))
{
    // Host names of callbacks are dialled over IPv4 only; IPv6 peers are
    // reached through their numeric address or a "tcp6" URL.
    AddressFamilyPreference = 2;
    // Without a factory the core makes a default one and keeps it as a member, so it lives as long
    // as the core.
    if (!factory) {
        m_defaultFactory = std::make_unique<CUsbCoreFactory>();
        factory = m_defaultFactory.get();
    }
    // Not wrapped in CreateStep: an exception here leaves the constructor before any other
    // collaborator exists.
    m_configFile.reset(factory->CreateConfigFile());

    // Each step runs only if every earlier one succeeded; its distinct line number tells a failed
    // start-up log which object could not be made.
    CExceptionEx* error = CreateStep([&] { m_random.reset(factory->CreateRandom()); }, 1572);
    if (!error)
        error = CreateStep(
            [&] {
                m_controlServer.reset(factory->CreateControlServer(this, m_socketName.c_str(), m_userGroup.c_str(),
                                                                   m_adminGroup.c_str()));
            },
            1595);
    if (!error)
        error = CreateStep([&] { m_resolver.reset(factory->CreateResolver(5, 10000)); }, 1620);
    if (!error)
        error = CreateStep([&] { m_serverCore.reset(factory->CreateServerCore(this)); }, 1647);
    // Objects already made are released in reverse order of creation before the record is thrown;
    // the catcher owns the record and must delete it.
    if (error) {
        m_serverCore.reset();
        m_resolver.reset();
        m_controlServer.reset();
        m_random.reset();
        throw error;
    }
}

// Teardown order matters: queues are cleared while m_stop is still unset, since the queue lock is
// taken abortably on m_stop; then the stop event makes any save reached while the server core goes
// down return at its first check.
CUsbCore::~CUsbCore()
{
    // No control request may run once the rest goes down.
    m_controlServer.reset();
    ClearNotifyQueues();
    m_stop.Set();
    m_serverCore.reset();
    m_resolver.reset();
    m_random.reset();
}

void CUsbCore::Start()
{
    // The startup state, readable by the server core through CUsbCoreOwner, records how far
    // start-up got; a control server that fails to start throws, and RunDaemon logs it.
    m_startupState = STARTUP_CONTROL;
    if (!m_controlServer->Start())
        throw new CExceptionEx(MODULE_USBCORE, 216, ERROR_GEN_FAILURE);

    StoredSettings settings;
    // The built-in quirk is seeded first; LoadConfig keeps the caller's quirks before reading the
    // file.
    settings.quirks.push_back(BUILT_IN_QUIRK);
    LoadConfig(&settings);
    m_startupState = STARTUP_CONFIG;
    m_startupState = STARTUP_SERVER;
    m_serverCore->Start(settings);
    m_startupState = STARTUP_READY;
    // Clients that registered a queue while the control server was already up hear that start-up
    // finished.
    NotifyListeners();
}

void CUsbCore::LoadConfig(StoredSettings* settings)
{
    // Every other field returns to its default, so nothing left from an earlier state survives
    // except the quirks.
    std::vector<DeviceQuirk> quirks = std::move(settings->quirks);
    *settings = StoredSettings();
    settings->quirks = std::move(quirks);
    m_configFile->ReadAll(settings);

    // A fresh random server id is used unless the file holds a uniqids entry with id 0, which is
    // the entry SaveConfig writes for this server; so the id chosen on first start stays the same
    // after the first save.
    m_random->Fill(settings->serverId, sizeof(settings->serverId));
    for (const IdentityEntry& entry : settings->uniqids) {
        if (entry.id == 0) {
            memcpy(settings->serverId, entry.digest, sizeof(settings->serverId));
            break;
        }
    }
    m_eventlog = settings->eventlog;
    m_debuglog = settings->debuglog;
}

void CUsbCore::SaveConfig()
{
    // What the core holds after the stop event is being taken down: a file
    // written from it would lose the shares, exclusions and callbacks.
    if (m_stop.IsSet())
        return;
    // Saves run on the control thread, the uevent thread and the start-up
    // scan. Each collects its state outside the save mutex; a save whose
    // collection began before another's has written is older, and skipped.
    uint64_t generation = ++m_saveGeneration;
    try {
        StoredSettings settings;
        // A snapshot that cannot be collected writes nothing and only leaves a debug line.
        if (!m_serverCore->CollectState(&settings.snapshotDevices, &settings.snapshotConnections, nullptr)) {
            LogDebug(MODULE_USBCORE, __LINE__, ERROR_TIMEOUT);
            return;
        }
        IdentityEntry self;
        m_serverCore->GetServerId(self.digest);
        // Id 0 marks this server's own entry; LoadConfig looks for exactly this id.
        self.id = 0;
        settings.uniqids.push_back(self);
        m_serverCore->CollectIdentities(&settings.identities);
        m_serverCore->CollectNicknames(&settings.nicknames);
        m_serverCore->CollectTimeouts(&settings.timeouts);
        m_serverCore->GetDevicePolicy(&settings.policyMode, &settings.policyRules);
        m_serverCore->CollectIpFilters(&settings.ipFilterMode, &settings.ipFilterRules);
        m_serverCore->CollectDeviceAcls(&settings.aclModes, &settings.aclRules);
        m_serverCore->GetQuirks(&settings.quirks);
        // Mode 2 (on until restart) is saved as manual sharing.
        settings.autoShareMode = m_serverCore->GetAutoShareMode();
        settings.autoShare = settings.autoShareMode == 1 ? 1 : 0;
        settings.listenV4 = m_serverCore->GetListenAddressV4();
        settings.tcpPort = m_serverCore->GetTcpPort();
        settings.eventlog = m_eventlog;
        settings.debuglog = m_debuglog;

        CMutexGuard guard(&m_saveMutex);
        // The lock wait gives up after SAVE_LOCK_MS or when teardown starts; either way nothing is
        // written.
        if (guard.LockAbortable(&m_stop, SAVE_LOCK_MS) != SYNC_OK || m_stop.IsSet())
            return;
        if (generation <= m_savedGeneration)
            return;
        // A failed write leaves m_savedGeneration unchanged, so a later save with a higher
        // generation still writes.
        if (m_configFile->WriteAll(settings))
            m_savedGeneration = generation;
    } catch (CExceptionEx* error) {
        // Errors of a save are dropped: a failed save never fails the request that caused it.
        delete error;
    } catch (...) {
    }
}

void CUsbCore::LogDebug(uint16_t module, uint32_t line, uint32_t error)
{
    // Nothing is written unless debug logging was configured and the event log exists.
    if (!m_debuglog || !m_eventLog)
        return;
    char source[LOG_BURST_SOURCE_SIZE];
    snprintf(source, sizeof source, "module 0x%04x line %lu", module, static_cast<unsigned long>(line));
    m_debugLines->Print(source, PEER_LINE_DEBUG, module, static_cast<unsigned long>(line),
                        static_cast<unsigned long>(error));
}

void CUsbCore::NotifyListeners()
{
    CMutexGuard guard(&m_queueMutex);
    // When the queue lock cannot be had within 5000 ms, or teardown aborts the wait, listeners are
    // not told and a debug line records it.
    if (guard.LockAbortable(&m_stop, 5000) != SYNC_OK) {
        LogDebug(MODULE_USBCORE, 1022, 0);
        return;
    }
    for (size_t i = 0; i < m_queues.size();) {
        int id = m_queues[i].id;
        CORE_NOTIFY_MESSAGE message = {1};
        bool drop = false;
        // An empty message sent without waiting; the receiver only needs to know something
        // changed.
        int sendError = msgsnd(id, &message, 0, IPC_NOWAIT) == 0 ? 0 : errno;
        if (sendError == EIDRM || sendError == EINVAL) {
            // Gone: a removed id answers EINVAL unless the removal raced a wait.
            drop = true;
        } else if (sendError == EAGAIN) {
            // A full queue belongs to a client that does not read it: the queue itself is removed
            // from the system, not just forgotten.
            msgctl(id, IPC_RMID, nullptr);
            drop = true;
        } else {
            struct msqid_ds status;
            if (msgctl(id, IPC_STAT, &status) == 0) {
                // After a successful send, a queue holding more than NOTIFY_QUEUE_LIMIT messages
                // is also removed, so an idle client cannot keep it growing.
                if (status.msg_qnum > NOTIFY_QUEUE_LIMIT) {
                    msgctl(id, IPC_RMID, nullptr);
                    drop = true;
                }
            } else if (errno == EINVAL || errno == EIDRM) {
                drop = true;
            }
        }
        // The index advances only when the entry stays, since erasing moves the next entry into
        // slot i.
        if (drop)
            m_queues.erase(m_queues.begin() + static_cast<std::ptrdiff_t>(i));
        else
            i++;
    }
}

void CUsbCore::CheckQueueOwner(int queueId, const struct ucred& peer, bool missingIsError)
{
    struct msqid_ds status;
    if (msgctl(queueId, IPC_STAT, &status) != 0) {
        if (missingIsError)
            throw new CExceptionEx(MODULE_USBCORE, __LINE__, ERROR_INVALID_PARAMETER);
        return;
    }
    // Root may use any queue; anyone else must be the queue's owner or creator.
    if (peer.uid == 0 || status.msg_perm.uid == peer.uid || status.msg_perm.cuid == peer.uid)
        return;
    throw new CExceptionEx(MODULE_USBCORE, __LINE__, ERROR_ACCESS_DENIED);
}

int CUsbCore::RegisterNotifyQueue(int queueId, const struct ucred& peer)
{
    // A missing queue is an error on registration but not on removal, so a client can still drop
    // the registration of a queue it already deleted.
    CheckQueueOwner(queueId, peer, true);
    CMutexGuard guard(&m_queueMutex);
    if (guard.LockAbortable(&m_stop, 5000) != SYNC_OK) {
        LogDebug(MODULE_USBCORE, 320, 0);
        throw new CExceptionEx(MODULE_USBCORE, 321, ERROR_TIMEOUT);
    }
    size_t mine = 0;
    for (const NotifyQueue& queue : m_queues) {
        // A queue already registered is accepted again without a second entry, whichever user
        // registered it.
        if (queue.id == queueId)
            return 1;
        mine += queue.registrant == peer.uid;
    }
    // The overall limit applies to everyone; the per-user limit counts only entries of the same
    // uid and does not apply to root.
    if (m_queues.size() >= NOTIFY_QUEUES_IN_ALL || (peer.uid != 0 && mine >= NOTIFY_QUEUES_PER_USER))
        throw new CExceptionEx(MODULE_USBCORE, __LINE__, ERROR_NO_SYSTEM_RESOURCES);
    m_queues.push_back({queueId, peer.uid});
    return 1;
}

void CUsbCore::UnregisterNotifyQueue(int queueId, const struct ucred& peer)
{
    CheckQueueOwner(queueId, peer, false);
    CMutexGuard guard(&m_queueMutex);
    if (guard.LockAbortable(&m_stop, 5000) != SYNC_OK) {
        LogDebug(MODULE_USBCORE, 350, 0);
        throw new CExceptionEx(MODULE_USBCORE, 351, ERROR_TIMEOUT);
    }
    // Every entry with this id is removed; an unknown id changes nothing.
    m_queues.erase(std::remove_if(m_queues.begin(), m_queues.end(),
                                  [queueId](const NotifyQueue& queue) { return queue.id == queueId; }),
                   m_queues.end());
}

void CUsbCore::ClearNotifyQueues()
{
    CMutexGuard guard(&m_queueMutex);
    if (guard.LockAbortable(&m_stop, 5000) != SYNC_OK) {
        LogDebug(MODULE_USBCORE, 376, 0);
        return;
    }
    m_queues.clear();
}

std::vector<int> CUsbCore::GetNotifyQueues()
{
    CMutexGuard guard(&m_queueMutex);
    // A lock timeout gives an empty list, which looks the same as having no queues.
    if (guard.LockAbortable(&m_stop, 5000) != SYNC_OK)
        return {};
    std::vector<int> ids;
    for (const NotifyQueue& queue : m_queues)
        ids.push_back(queue.id);
    return ids;
}

void CUsbCore::SaveAndNotify()
{
    // The save happens before listeners are woken.
    SaveConfig();
    NotifyListeners();
}

void CUsbCore::GetSnapshot(std::vector<DeviceInfo>* devices, std::vector<ConnectionInfo>* connections,
                           std::vector<DeviceClientInfo>* clients)
{
    // After the stop event the outputs are left untouched.
    if (m_stop.IsSet())
        return;
    m_serverCore->CollectState(devices, connections, clients);
}

void CUsbCore::SetTcpPort(uint16_t port)
{
    // The server core saves the new port itself, also when the restart fails.
    m_serverCore->SetTcpPort(port);
    NotifyListeners();
}

void CUsbCore::SetListenAddress(const ADDRESS& address)
{
    // Like the port, only listeners are told here; no save is made by this method.
    m_serverCore->SetListenAddress(address);
    NotifyListeners();
}

void CUsbCore::SetAutoShareMode(uint32_t mode)
{
    m_serverCore->SetAutoShareMode(mode);
    SaveAndNotify();
}

void CUsbCore::ShareDevice(uint32_t deviceId, uint32_t parameter)
{
    m_serverCore->ShareDevice(deviceId, parameter, true);
    SaveAndNotify();
}

void CUsbCore::UnshareDevice(uint32_t deviceId)
{
    m_serverCore->UnshareDevice(deviceId, true);
    SaveAndNotify();
}

void CUsbCore::ConnectDevice(uint32_t deviceId, uint32_t clientId)
{
    m_serverCore->ConnectDevice(deviceId, clientId);
    NotifyListeners();
}

void CUsbCore::DisconnectDevice(uint32_t deviceId)
{
    m_serverCore->DisconnectDevice(deviceId);
    NotifyListeners();
}

void CUsbCore::GetIpFilters(uint8_t* mode, std::vector<std::string>* rules)
{
    m_serverCore->GetIpFilters(mode, rules);
}

void CUsbCore::SetIpFilters(uint8_t mode, const std::vector<std::string>& rules)
{
    m_serverCore->SetIpFilters(mode, rules);
    SaveAndNotify();
}

void CUsbCore::GetDeviceAcl(uint32_t deviceId, uint8_t* mode, std::vector<std::string>* rules)
{
    m_serverCore->GetDeviceAcl(deviceId, mode, rules);
}

void CUsbCore::SetDeviceAcl(uint32_t deviceId, uint8_t mode, const std::vector<std::string>& rules)
{
    m_serverCore->SetDeviceAcl(deviceId, mode, rules);
    SaveAndNotify();
}

void CUsbCore::SetDeviceTimeout(uint32_t deviceId, uint32_t seconds)
{
    // The timeout, nickname and reset-method setters neither save nor notify here.
    m_serverCore->SetDeviceTimeout(deviceId, seconds);
}

void CUsbCore::SetDeviceNickname(uint32_t deviceId, const std::string& nickname)
{
    m_serverCore->SetDeviceNickname(deviceId, nickname);
}

void CUsbCore::SetDeviceResetMethod(uint32_t deviceId, uint32_t method)
{
    m_serverCore->SetDeviceResetMethod(deviceId, method);
}

void CUsbCore::GetDeviceData(uint32_t deviceId, std::vector<uint8_t>* block)
{
    m_serverCore->GetDeviceData(deviceId, block);
}

uint32_t CUsbCore::AddCallbackConnection(const std::string& address, uint16_t port, uint32_t kind)
{
    uint32_t id = m_serverCore->AddCallbackConnection(address, port, kind);
    SaveAndNotify();
    return id;
}

void CUsbCore::RemoveCallbackConnection(uint32_t id)
{
    m_serverCore->RemoveCallbackConnection(id);
    SaveAndNotify();
}

void CUsbCore::AddExclusion(uint32_t serverId, uint32_t deviceId)
{
    // Only server id 0, this server, changes anything; any other id still saves and notifies.
    if (serverId == 0)
        m_serverCore->SetDeviceExcluded(deviceId, true, true);
    SaveAndNotify();
}

void CUsbCore::RemoveExclusion(uint32_t serverId, uint32_t deviceId)
{
    if (serverId == 0)
        m_serverCore->SetDeviceExcluded(deviceId, false, true);
    SaveAndNotify();
}

void CUsbCore::SetObjectFlags(uint32_t objectId, uint32_t flags)
{
    if (objectId == 0) {
        // Bit 0x1 sets auto sharing; 0x4 disables the IP filter and wins over 0x8, which allows.
        // Example: 0x9 gives auto sharing on and ALLOW, 0xC gives DISABLED, and neither bit gives
        // DENY.
        m_serverCore->SetAutoShareMode(flags & 0x1);
        uint8_t mode = (flags & 0x4) ? FILTER_MODE_DISABLED : (flags & 0x8) ? FILTER_MODE_ALLOW : FILTER_MODE_DENY;
        m_serverCore->SetIpFilterMode(mode);
    } else if (objectId >= CALLBACK_ID_FIRST && objectId <= CALLBACK_ID_LAST) {
        m_serverCore->SetCallbackConnectionFlags(objectId, flags);
    }
    SaveAndNotify();
}

void CUsbCore::GetDeviceInstanceId(uint32_t serverId, uint32_t deviceId, std::string* text)
{
    // Only this server, id 0, is known here.
    if (serverId != 0)
        throw new CExceptionEx(MODULE_USBCORE, 942, ERROR_NOT_FOUND_SERVER);
    m_serverCore->GetDeviceNodePath(deviceId, text);
}

void CUsbCore::GetDevicePolicy(uint8_t selector, uint8_t* mode, std::vector<DevicePolicyRule>* rules)
{
    // Any other selector leaves the outputs untouched; the setter below still saves and notifies.
    if (selector == 0)
        m_serverCore->GetDevicePolicy(mode, rules);
}

void CUsbCore::SetDevicePolicy(uint8_t selector, uint8_t mode, const std::vector<DevicePolicyRule>& rules)
{
    if (selector == 0)
        m_serverCore->SetDevicePolicy(mode, rules);
    SaveAndNotify();
}

uint32_t CUsbCoreOwner::GetStartupState()
{
    // Each method of the owner adapter forwards to the core; it is the only route the server core
    // has back to CUsbCore.
    return m_core->GetStartupState();
}

void CUsbCoreOwner::LogDebug(uint16_t module, uint32_t line, uint32_t error)
{
    m_core->LogDebug(module, line, error);
}

void CUsbCoreOwner::NotifyListeners()
{
    m_core->NotifyListeners();
}

void CUsbCoreOwner::SaveConfig()
{
    m_core->SaveConfig();
}

CEventLog* CUsbCoreOwner::GetEventLog()
{
    return m_core->GetEventLog();
}

uint8_t CUsbCoreOwner::GetPlatformCode()
{
    return m_core->GetPlatformCode();
}

Resolver* CUsbCoreOwner::GetResolver()
{
    return m_core->GetResolver();
}

CUsbServerCore* CreateDeviceServerCore(CUsbCore* owner, const NetworkServerSettings& network)
{
    // The server core owns its dependency bundle, which owns the adapter pointing back at owner;
    // the core must outlive the server core, which its destructor does by resetting m_serverCore
    // before itself ends.
    return new CUsbServerCoreImpl(
        std::make_unique<CDaemonServerCoreDeps>(std::make_unique<CUsbCoreOwner>(owner), network));
}
