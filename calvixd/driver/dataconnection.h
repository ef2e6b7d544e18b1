// A device data connection: the capability exchange with the client, the
// device's identification blocks, then the relay of stub messages between
// the client and the stub device, with pings, the 30 s silence limit and the
// inactivity time-out.
//
// The relay runs on the connection's own thread alone, one poll(2) over the
// socket and the stub device, as an echo answers on the thread that
// received: a driver's answer goes out without waking another thread.
// Order in each direction is the order of arrival: the driver's messages
// go out whole in the order read, a ping only between two of them, and the
// client's records reach the driver one by one in the order sent. Small
// records travel in batches (one receive, one send for several); large
// ones are neither copied nor split from their neighbours. While the
// client is behind with what it is sent, the driver is read only as far as
// an outbox of 64 KiB and one message in the read buffer hold, and the
// client's records reach it only while fewer than 64 await an answer
// (DATA_CLIENT_RECORDS_AHEAD); a
// client record answering a driver request (kind 2) keeps the client's
// later records back until the driver's next request.
//
// Records on the wire: {u32 type, u32 length} with the length counting only
// what follows; type 3 carries a stub message, type 4 is a ping.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "calvixd/driver/inactivitymark.h"
#include "calvixd/driver/stubapi.h"
#include "calvixd/log/eventlog.h"
#include "calvixd/net/socket.h"

// Capability bits of the exchange.
constexpr uint32_t DATA_CAPS_SUPPORTED = 0x210;
constexpr uint32_t DATA_CAPS_FIRST_ANSWER = 0x10;
constexpr uint32_t DATA_CAPS_LARGE = 0x200;

// Buffer sizes: the first size of both buffers, and the largest message.
constexpr uint32_t DATA_FIRST_SIZE = 0x101000;
constexpr uint32_t DATA_LARGEST = 0x101000;
constexpr uint32_t DATA_FIRST_SIZE_LARGE = 0x21000;
constexpr uint32_t DATA_LARGEST_LARGE = 0x1002000;

constexpr uint32_t DATA_RECORD_MESSAGE = 3;
constexpr uint32_t DATA_RECORD_PING = 4;
constexpr uint32_t DATA_PING_INTERVAL_MS = 10000;
constexpr uint32_t DATA_SILENCE_LIMIT_MS = 30000;
// The relay looks at the inactivity time-out at least this often, so that a
// time-out set while it waits takes effect on time.
constexpr int DATA_SETTING_POLL_MS = 1000;
// ... and at the stop event at least this often (a polled flag).
constexpr int DATA_STOP_POLL_MS = 500;
// While the client is behind with what it is sent, its records reach the
// driver only while fewer than this many await an answer.
constexpr int DATA_CLIENT_RECORDS_AHEAD = 64;

// Refusal codes of RunDataConnection.
constexpr uint32_t DATA_REFUSED_STOPPED = 4;
constexpr uint32_t DATA_REFUSED_NO_RESOURCES = 12;
constexpr uint32_t DATA_REFUSED_CAPABILITIES = 13;

// What a data connection reports to the owner of its device. Called on the
// connection's threads with no lock of the data connection held.
class CDataConnectionEvents {
public:
    virtual ~CDataConnectionEvents() {}
    virtual uint32_t GetTickMs() { return GetTickCountMs(); }
    virtual void LogDebug(uint16_t module, uint32_t line, uint32_t error) = 0;
    // Null when the event log is off.
    virtual CEventLog* GetEventLog() = 0;
    // The driver asks for a USB configuration of the device.
    virtual void SetDeviceConfiguration(uint32_t deviceId, int value) = 0;
    // The device became inactive (true) or active (false). Must not block:
    // it runs on the relay's thread.
    virtual void SetInactive(bool inactive) = 0;
};

// The stop of a device's data connections. A stop acts only on a connection
// that runs: one requested between two connections would otherwise refuse
// every later one.
class CDataConnectionGate {
public:
    // False when the gate is closed; otherwise the stop event is clear and a
    // connection runs until End.
    bool Begin();
    void End();
    // Ends the running connection, if any.
    void RequestStop();
    // No connection starts after this; a running one is stopped.
    void Close();
    bool IsRunning();
    CEvent* GetStopEvent() { return &m_stop; }

private:
    std::mutex m_lock; // guards both flags and the changes of m_stop
    bool m_running = false;
    bool m_closed = false;
    CEvent m_stop;
};

// Why a data connection that ran ended, as far as its owner logs it: the
// owner knows the client, and counts the lines the client causes.
enum class DataEnd {
    Ended,         // the client or the driver went, or it was stopped
    RecordTooLong,  // a client record longer than the largest message
    MessageTooLong, // a driver message longer than the largest message
    NoMemory,       // a buffer could not be had
};
struct DataConnectionEnd {
    DataEnd reason = DataEnd::Ended;
    uint32_t length = 0; // RecordTooLong, MessageTooLong: the length...
    uint32_t limit = 0;  // ...and the largest it may have
};

struct DataConnectionParams {
    uint32_t deviceId = 0;
    const uint8_t* textBlock = nullptr; // 768 bytes, copied
    uint32_t inactivitySeconds = 0;     // 0: off
    // Real time: the whole capability exchange, and a message of which the
    // client takes nothing, end the connection after this long.
    uint32_t stallMs = DATA_SILENCE_LIMIT_MS;
    // The relay looks at the stop event and the clocks at least this often.
    int stopPollMs = DATA_STOP_POLL_MS;
};

class CDataConnection {
public:
    // api is the device's stub device, used by this object only while Run
    // runs. Throws std::bad_alloc.
    CDataConnection(CStubApi* api, CDataConnectionEvents* events, const DataConnectionParams& params);
    ~CDataConnection();
    CDataConnection(const CDataConnection&) = delete;
    CDataConnection& operator=(const CDataConnection&) = delete;

    // Runs one data connection to its end on the calling thread: '2' when
    // it ran, '3' with *code when it was refused. stop ends it from another
    // thread.
    uint8_t Run(CSocket* socket, CEvent* stop, uint32_t* code);
    // Why the last connection that ran ended; on Run's thread, after Run.
    const DataConnectionEnd& GetEnd() const { return m_end; }

    // May be called from any thread.
    void SetInactivityTimeout(uint32_t seconds);
    uint32_t GetNegotiated() const { return m_negotiated; }
    bool IsLargeMode() const { return m_large; }

    // The identification block of a 256-byte multi-string, widened to
    // UTF-16LE with its final empty text.
    static std::vector<uint8_t> WidenMultiString(const uint8_t* text, size_t size);
    // The wait before the next ping, clamped to [0, 10000] ms.
    static int PingWait(uint32_t lastPing, uint32_t now);
    // The relay's wait: until the next ping, the next inactivity mark
    // (timeToMark, -1 for none) or the next look at the time-out, whichever
    // comes first.
    static int RelayWait(uint32_t lastPing, uint32_t now, int64_t timeToMark);

private:
    bool Negotiate(CSocket* socket, CEvent* stop);
    void ApplyCapabilities(uint32_t caps);
    // start: the tick the inactivity count starts from.
    void Relay(uint32_t start);
    // Each false ends the connection (the reason is logged).
    // At most limit records.
    bool ReceiveFromClient(int limit);
    // How many client records this turn may take.
    int ClientRecordsNow() const;
    // While the client is held back: what it sent and waits unread counts
    // as received for its silence. False when the connection ends.
    bool ClientWaiting(uint32_t now);
    // A record header, or bytes of the body being received, read ahead.
    bool InputStaged() const;
    bool WriteToDriver();
    // *read: a message came (false: the driver had none).
    bool ReadFromDriver(bool* read);
    // A driver request seen (handled: the daemon selected a configuration
    // itself) and a client answer waiting for it meet here.
    bool AnswerConfiguration();
    // Appends a whole record to the outbox; false when it has no room.
    bool Queue(const uint8_t* record, size_t length);
    // Sends what the socket takes now; false when the connection ends.
    bool SendOutput();
    bool OutputPending() const { return m_outboxStart < m_outboxEnd || m_held; }
    // Read and write buffers of at least size bytes of message; false when
    // above the largest message or out of memory.
    bool EnsureReadBuffer(uint32_t size);
    bool EnsureWriteBuffer(uint32_t size);
    void MarkActive(uint32_t now);
    // Marks the device inactive when due; the time until the next mark.
    int64_t CheckInactivity(uint32_t now);
    void NoMemory();
    void TooLong(DataEnd reason, uint32_t length);
    void Debug(uint32_t line, uint32_t error) { m_events->LogDebug(MODULE_USBSTUB, line, error); }
    uint32_t FirstSize() const { return m_large ? DATA_FIRST_SIZE_LARGE : DATA_FIRST_SIZE; }
    uint32_t Largest() const { return m_large ? DATA_LARGEST_LARGE : DATA_LARGEST; }

    CStubApi* m_api;
    CDataConnectionEvents* m_events;
    uint32_t m_deviceId;
    uint32_t m_stallMs;
    int m_stopPollMs;
    std::vector<uint8_t> m_hardwareIds;
    std::vector<uint8_t> m_compatibleIds;

    // The relay's own state, on the thread that runs Run.
    CSocket* m_socket = nullptr;
    CEvent* m_stop = nullptr;
    DataConnectionEnd m_end;
    uint32_t m_negotiated = 0;
    // Read by other threads (IsLargeMode).
    std::atomic<bool> m_large{false};
    // Capacities of the two message areas.
    size_t m_readCapacity = 0;
    size_t m_writeCapacity = 0;
    // On the events' clock: the last record from the client, the last
    // message or ping to it.
    uint32_t m_lastReceive = 0;
    uint32_t m_lastPing = 0;
    // What the client sent and the relay has not taken yet: bytes read
    // ahead at a record boundary, then the body of the record being
    // received in the write buffer.
    std::vector<uint8_t> m_input;
    size_t m_inputStart = 0;
    size_t m_inputEnd = 0;
    bool m_inBody = false;
    uint32_t m_bodyLength = 0;
    size_t m_bodyHave = 0;
    // What goes to the client, sent as the socket takes it: whole records
    // in the outbox, then a message held in the read buffer (with its
    // record header in front) that had no room there. Real time of the
    // last progress, for the stall rule.
    std::vector<uint8_t> m_outbox;
    size_t m_outboxStart = 0;
    size_t m_outboxEnd = 0;
    bool m_held = false;
    size_t m_heldLength = 0;
    size_t m_heldSent = 0;
    uint32_t m_outputProgress = 0;
    // Client records written to the driver less driver messages read, not
    // below 0: what the driver holds for the client, as far as the relay
    // can tell.
    int m_ahead = 0;
    // The driver had more messages than the last turn read.
    bool m_driverBehind = false;
    // The driver's requests against the client's answers: a driver request
    // (kind 2) is signalled until an answer consumes it; an answer written
    // to the driver keeps the client unread until then.
    bool m_configurationSignalled = false;
    bool m_configurationHandled = false;
    bool m_awaitingConfiguration = false;
    // Guards m_mark. The reports to m_events are made under it, so that
    // they reach the owner in the order of the changes (a time-out switched
    // off on a control thread against a mark of the relay).
    std::mutex m_activityLock;
    CInactivityMark m_mark;
};
