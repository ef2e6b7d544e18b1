#include "calvixd/driver/dataconnection.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "calvixd/driver/ravelblocks.h"

namespace {

// The buffers keep RECORD_HEAD bytes in front of each message for the
// record header, so header and message go out in one send without a copy.
constexpr size_t RECORD_HEAD = 8;
constexpr uint8_t STUB_KIND_DRIVER_REQUEST = 2;
constexpr uint32_t STUB_STATUS_SELECT_CONFIGURATION = 1;

uint32_t Get32(const uint8_t* at)
{
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

void Put32(uint8_t* at, uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

// Driver messages and client records relayed in one turn before the other
// side is looked at again, so that neither holds the other back.
constexpr int DRIVER_MESSAGES_PER_TURN = 16;
constexpr int CLIENT_RECORDS_PER_TURN = 16;

// Small records go in batches, as an echo moves them: the client's bytes
// are read ahead at a record boundary, and small driver messages gathered
// in an outbox, so that several go with one receive and one send. A body
// beyond the read-ahead is received straight into the write buffer, with
// the next record's start behind it in the same receive, and a larger
// message is sent straight from the read buffer: neither is copied.
constexpr size_t INPUT_AHEAD = 16 * 1024;
constexpr size_t OUTBOX_SIZE = 64 * 1024;
constexpr size_t OUTBOX_RECORD_MAX = 16 * 1024;

// Whole pages, with the record head in front.
size_t BufferSizeFor(uint32_t size)
{
    return (static_cast<size_t>(size) / 4096 + 1) * 4096;
}

} // namespace

bool CDataConnectionGate::Begin()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closed)
        return false;
    m_stop.Reset();
    m_running = true;
    return true;
}

void CDataConnectionGate::End()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_running = false;
    if (!m_closed)
        m_stop.Reset();
}

void CDataConnectionGate::RequestStop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_running)
        m_stop.Set();
}

void CDataConnectionGate::Close()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
    m_stop.Set();
}

bool CDataConnectionGate::IsRunning()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_running;
}

std::vector<uint8_t> CDataConnection::WidenMultiString(const uint8_t* text, size_t size)
{
    // Texts ended by a zero byte, the list by an empty text: everything up
    // to and including that empty text. A list that runs to the end of its
    // part is ended there.
    std::vector<uint8_t> narrow;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        narrow.push_back(text[i]);
        if (text[i] != 0)
            continue;
        if (i == start)
            break;
        start = i + 1;
    }
    if (narrow.empty() || narrow.back() != 0 || start == narrow.size()) {
        if (narrow.empty() || narrow.back() != 0)
            narrow.push_back(0);
        if (narrow.size() < 2 || narrow[narrow.size() - 2] != 0)
            narrow.push_back(0);
    }
    std::vector<uint8_t> wide;
    wide.reserve(2 * narrow.size());
    for (uint8_t c : narrow) {
        wide.push_back(c);
        wide.push_back(0);
    }
    return wide;
}

int CDataConnection::PingWait(uint32_t lastPing, uint32_t now)
{
    // Signed: a ping that is overdue gives a negative wait, which must mean
    // "at once", never "without limit".
    int64_t wait = static_cast<int64_t>(DATA_PING_INTERVAL_MS) - static_cast<int64_t>(static_cast<uint32_t>(now - lastPing));
    if (wait < 0)
        return 0;
    if (wait > static_cast<int64_t>(DATA_PING_INTERVAL_MS))
        return static_cast<int>(DATA_PING_INTERVAL_MS);
    return static_cast<int>(wait);
}

CDataConnection::CDataConnection(CStubApi* api, CDataConnectionEvents* events, const DataConnectionParams& params)
    : m_api(api), m_events(events), m_deviceId(params.deviceId), m_stallMs(params.stallMs),
      m_stopPollMs(params.stopPollMs > 0 ? params.stopPollMs : DATA_STOP_POLL_MS), m_mark(params.inactivitySeconds)
{
    uint8_t block[768] = {};
    if (params.textBlock)
        memcpy(block, params.textBlock, sizeof block);
    m_input.resize(INPUT_AHEAD);
    m_outbox.resize(OUTBOX_SIZE);
    m_hardwareIds = WidenMultiString(block + 256, 256);
    m_compatibleIds = WidenMultiString(block + 512, 256);
}

CDataConnection::~CDataConnection() {}

void CDataConnection::SetInactivityTimeout(uint32_t seconds)
{
    std::lock_guard<std::mutex> lock(m_activityLock);
    if (m_mark.SetTimeout(seconds, m_events->GetTickMs()) == InactivityReport::Active)
        m_events->SetInactive(false);
}

void CDataConnection::NoMemory()
{
    m_end.reason = DataEnd::NoMemory;
}

void CDataConnection::TooLong(DataEnd reason, uint32_t length)
{
    m_end.reason = reason;
    m_end.length = length;
    m_end.limit = Largest();
}

void CDataConnection::ApplyCapabilities(uint32_t caps)
{
    if (caps & DATA_CAPS_LARGE)
        m_large = true;
}

bool CDataConnection::Negotiate(CSocket* socket, CEvent* stop)
{
    uint8_t open = '6';
    uint32_t requested = 0;
    if (socket->Send(&open, 1, stop) != SOCK_OK || socket->Receive(&requested, 4, stop) != SOCK_OK)
        return Debug(__LINE__, 0), false;
    uint8_t answer[5];
    if (requested & ~DATA_CAPS_SUPPORTED) {
        answer[0] = '5';
        Put32(answer + 1, requested & DATA_CAPS_SUPPORTED);
        socket->Send(answer, sizeof answer, stop);
        return false;
    }
    ApplyCapabilities(requested);
    m_negotiated |= requested;
    answer[0] = '4';
    Put32(answer + 1, DATA_CAPS_FIRST_ANSWER);
    uint8_t reply[5];
    if (socket->Send(answer, sizeof answer, stop) != SOCK_OK || socket->Receive(reply, sizeof reply, stop) != SOCK_OK)
        return Debug(__LINE__, 0), false;
    if (reply[0] != '4')
        return false;
    uint32_t proposal = (Get32(reply + 1) & DATA_CAPS_SUPPORTED) | DATA_CAPS_LARGE;
    ApplyCapabilities(proposal);
    uint32_t final = 0;
    if (socket->Send(&proposal, 4, stop) != SOCK_OK || socket->Receive(&final, 4, stop) != SOCK_OK)
        return Debug(__LINE__, 0), false;
    m_negotiated |= final;
    if ((final ^ proposal) & DATA_CAPS_LARGE)
        m_large = false;
    return true;
}

uint8_t CDataConnection::Run(CSocket* socket, CEvent* stop, uint32_t* code)
{
    m_negotiated = 0;
    m_end = DataConnectionEnd();
    m_large = false;
    if (stop->IsSet() || m_api->GetHandle() < 0) {
        *code = DATA_REFUSED_STOPPED;
        return '3';
    }
    // A client that stalls in the exchange would hold the device for ever.
    socket->SetSendIdleLimit(m_stallMs);
    socket->SetDeadline(m_stallMs);
    bool negotiated = Negotiate(socket, stop);
    socket->SetDeadline(0);
    if (!negotiated) {
        *code = DATA_REFUSED_CAPABILITIES;
        return '3';
    }
    m_socket = socket;
    m_stop = stop;
    m_api->FlushRequests();
    // The device's silence is counted from before the client hears the
    // blocks, so what the client sees next is already within the count.
    uint32_t start = m_events->GetTickMs();
    if (!stop->IsSet())
        Relay(start);
    m_api->FlushRequests();
    if (m_api->NeedsReset())
        m_api->ResetDevice();
    m_large = false;
    m_socket = nullptr;
    m_outboxStart = m_outboxEnd = 0;
    m_held = false;
    return '2';
}

bool CDataConnection::EnsureReadBuffer(uint32_t size)
{
    if (size > Largest())
        return false;
    if (m_api->GetReadBuffer() && m_readCapacity >= size)
        return true;
    size_t capacity = BufferSizeFor(size);
    if (!m_api->AllocReadBuffer(capacity + RECORD_HEAD, RECORD_HEAD, 0)) {
        m_readCapacity = 0;
        return false;
    }
    m_readCapacity = capacity;
    return true;
}

bool CDataConnection::EnsureWriteBuffer(uint32_t size)
{
    if (size > Largest())
        return false;
    if (m_api->GetWriteBuffer() && m_writeCapacity >= size)
        return true;
    // The head of a message that is being received stays.
    uint8_t kept[RECORD_HEAD + 32] = {};
    bool keep = m_api->GetWriteBuffer() != nullptr;
    if (keep)
        memcpy(kept, m_api->GetWriteBuffer(), std::min(sizeof kept, RECORD_HEAD + m_writeCapacity));
    size_t capacity = BufferSizeFor(size);
    uint8_t* buffer = m_api->AllocWriteBuffer(capacity + RECORD_HEAD, RECORD_HEAD, 0);
    if (!buffer) {
        m_writeCapacity = 0;
        return false;
    }
    if (keep)
        memcpy(buffer, kept, sizeof kept);
    m_writeCapacity = capacity;
    return true;
}

void CDataConnection::MarkActive(uint32_t now)
{
    std::lock_guard<std::mutex> lock(m_activityLock);
    if (m_mark.OnActivity(now) == InactivityReport::Active)
        m_events->SetInactive(false);
}

int64_t CDataConnection::CheckInactivity(uint32_t now)
{
    std::lock_guard<std::mutex> lock(m_activityLock);
    if (m_mark.Check(now) == InactivityReport::Inactive)
        m_events->SetInactive(true);
    return m_mark.TimeToMark(now);
}

int CDataConnection::RelayWait(uint32_t lastPing, uint32_t now, int64_t timeToMark)
{
    int wait = PingWait(lastPing, now);
    if (timeToMark >= 0 && timeToMark < wait)
        wait = static_cast<int>(timeToMark);
    return wait < DATA_SETTING_POLL_MS ? wait : DATA_SETTING_POLL_MS;
}

bool CDataConnection::Queue(const uint8_t* record, size_t length)
{
    if (!OutputPending())
        m_outputProgress = GetTickCountMs();
    // No room behind what waits: the outbox starts over once it is sent.
    if (m_outboxEnd + length > m_outbox.size())
        return false;
    memcpy(m_outbox.data() + m_outboxEnd, record, length);
    m_outboxEnd += length;
    return true;
}

bool CDataConnection::SendOutput()
{
    while (OutputPending()) {
        // The outbox first: the held message came after what it holds.
        bool outbox = m_outboxStart < m_outboxEnd;
        const uint8_t* data = outbox ? m_outbox.data() + m_outboxStart : m_api->GetReadBuffer() + m_heldSent;
        size_t length = outbox ? m_outboxEnd - m_outboxStart : m_heldLength - m_heldSent;
        size_t count = 0;
        if (m_socket->SendSome(data, length, &count) != SOCK_OK)
            return Debug(__LINE__, 0), false;
        if (count == 0)
            return true;
        m_outputProgress = GetTickCountMs();
        if (!outbox) {
            m_heldSent += count;
            m_held = m_heldSent < m_heldLength;
        } else if ((m_outboxStart += count) == m_outboxEnd) {
            m_outboxStart = m_outboxEnd = 0;
        }
    }
    return true;
}

void CDataConnection::Relay(uint32_t start)
{
    uint32_t now = m_events->GetTickMs();
    m_lastReceive = now;
    m_lastPing = now;
    m_inputStart = m_inputEnd = 0;
    m_inBody = false;
    m_bodyHave = 0;
    m_bodyLength = 0;
    m_configurationSignalled = false;
    m_configurationHandled = false;
    m_awaitingConfiguration = false;
    {
        std::lock_guard<std::mutex> lock(m_activityLock);
        m_mark.Start(start);
    }
    if (!EnsureWriteBuffer(FirstSize()) || !EnsureReadBuffer(FirstSize()))
        return NoMemory();
    // '2', the two lengths, the two blocks (each at most 512 bytes).
    uint8_t lengths[9] = {'2'};
    Put32(lengths + 1, static_cast<uint32_t>(m_hardwareIds.size()));
    Put32(lengths + 5, static_cast<uint32_t>(m_compatibleIds.size()));
    m_outboxStart = m_outboxEnd = 0;
    m_held = false;
    m_ahead = 0;
    m_driverBehind = false;
    if (!Queue(lengths, sizeof lengths) || !Queue(m_hardwareIds.data(), m_hardwareIds.size()) ||
        !Queue(m_compatibleIds.data(), m_compatibleIds.size()) || !SendOutput())
        return;
    for (;;) {
        now = m_events->GetTickMs();
        if (ClientRecordsNow() == 0 && !m_awaitingConfiguration && !ClientWaiting(now))
            return;
        if (now - m_lastReceive > DATA_SILENCE_LIMIT_MS - 1)
            return Debug(__LINE__, 0);
        int wait = 0;
        if (OutputPending()) {
            // Real time: the test clock does not stand for the client's
            // reading.
            uint32_t stalled = GetTickCountMs() - m_outputProgress;
            if (stalled >= m_stallMs)
                return Debug(__LINE__, ERROR_TIMEOUT);
            // The driver is not read meanwhile: its silence is not the
            // device's.
            wait = static_cast<int>(std::min<uint32_t>(m_stallMs - stalled, DATA_SETTING_POLL_MS));
        } else {
            if (now - m_lastPing > DATA_PING_INTERVAL_MS - 1) {
                uint8_t ping[RECORD_HEAD];
                Put32(ping, DATA_RECORD_PING);
                Put32(ping + 4, 0);
                m_lastPing = now;
                if (!Queue(ping, sizeof ping) || !SendOutput())
                    return;
                continue;
            }
            wait = RelayWait(m_lastPing, now, CheckInactivity(now));
        }
        // The client is not read while its answer waits for the driver, or
        // while it is far behind with what it is sent; the driver not while
        // a message of it waits in the read buffer.
        int records = ClientRecordsNow();
        short socketEvents = static_cast<short>((records > 0 ? POLLIN : 0) | (OutputPending() ? POLLOUT : 0));
        pollfd driver = {m_api->GetHandle(), static_cast<short>(m_held ? 0 : POLLIN), 0};
        short ready = 0;
        // Records read ahead are taken on without a wait.
        if (InputStaged() && records > 0)
            wait = 0;
        int result = m_socket->WaitReady(socketEvents, &driver, std::min(wait, m_stopPollMs), m_stop, &ready);
        if (result != SOCK_OK)
            return Debug(__LINE__, static_cast<uint32_t>(result));
        if (driver.revents & (POLLERR | POLLHUP | POLLNVAL))
            return Debug(__LINE__, static_cast<uint32_t>(driver.revents));
        // Whether the driver still holds messages for the client once this
        // turn has read what it may.
        if (!m_held) {
            m_driverBehind = (driver.revents & POLLIN) != 0;
            for (int i = 0; i < DRIVER_MESSAGES_PER_TURN && m_driverBehind && !m_held; ++i) {
                bool read = false;
                if (!ReadFromDriver(&read))
                    return;
                m_driverBehind = read;
            }
        }
        if (OutputPending() && !SendOutput())
            return;
        records = ClientRecordsNow();
        if (((ready & (POLLIN | POLLERR | POLLHUP)) || InputStaged()) && records > 0 && !ReceiveFromClient(records))
            return;
    }
}

bool CDataConnection::ClientWaiting(uint32_t now)
{
    // Held back while it is behind, the client is not silent as long as
    // what it sent waits unread: it may have sent pings alone.
    short waiting = 0;
    if (InputStaged())
        waiting = POLLIN;
    else if (m_socket->WaitReady(POLLIN, nullptr, 0, m_stop, &waiting) != SOCK_OK)
        return Debug(__LINE__, 0), false;
    if (waiting & POLLIN)
        m_lastReceive = now;
    return true;
}

int CDataConnection::ClientRecordsNow() const
{
    if (m_awaitingConfiguration)
        return 0;
    // While the client is behind with what it is sent (some of it waits
    // here or in the driver), its records reach the driver no faster than
    // the driver's answers leave, as an echo reads no faster than it can
    // send: a client that sends without reading would otherwise pile up
    // answers in the driver without bound. A few go ahead all the same, so
    // that one that reads only after sending a batch is still served.
    if (OutputPending() || m_driverBehind)
        return std::max(0, std::min(CLIENT_RECORDS_PER_TURN, DATA_CLIENT_RECORDS_AHEAD - m_ahead));
    return CLIENT_RECORDS_PER_TURN;
}

bool CDataConnection::ReadFromDriver(bool* read)
{
    *read = false;
    int result = m_api->ReadMessage();
    if (result == STUB_READ_TOO_SMALL) {
        uint32_t needed = Get32(m_api->GetReadBuffer() + RECORD_HEAD + STUB_MESSAGE_LENGTH_OFFSET);
        if (needed > Largest())
            return TooLong(DataEnd::MessageTooLong, needed), false;
        if (!EnsureReadBuffer(needed))
            return NoMemory(), false;
        result = m_api->ReadMessage();
    }
    if (result == STUB_READ_NONE)
        return true;
    if (result != STUB_READ_OK)
        return Debug(__LINE__, static_cast<uint32_t>(result)), false;
    *read = true;
    if (m_ahead > 0)
        --m_ahead;
    uint8_t* buffer = m_api->GetReadBuffer();
    uint8_t* message = buffer + RECORD_HEAD;
    uint32_t length = Get32(message + STUB_MESSAGE_LENGTH_OFFSET);
    if (length < STUB_MESSAGE_MIN || length > m_readCapacity)
        return Debug(__LINE__, length), false;
    bool forward = true;
    bool request = Get32(message + STUB_MESSAGE_KIND_OFFSET) == STUB_KIND_DRIVER_REQUEST;
    if (request) {
        m_configurationHandled = Get32(message + STUB_MESSAGE_STATUS_OFFSET) == STUB_STATUS_SELECT_CONFIGURATION;
        if (m_configurationHandled) {
            m_events->SetDeviceConfiguration(m_deviceId, message[STUB_MESSAGE_CONFIG_OFFSET]);
            forward = false;
        }
        m_configurationSignalled = true;
    }
    if (forward) {
        Put32(buffer, DATA_RECORD_MESSAGE);
        Put32(buffer + 4, length);
        if (RECORD_HEAD + length > OUTBOX_RECORD_MAX || !Queue(buffer, RECORD_HEAD + length)) {
            // It goes out from the read buffer after the outbox, and the
            // driver waits till then.
            if (!OutputPending())
                m_outputProgress = GetTickCountMs();
            m_held = true;
            m_heldLength = RECORD_HEAD + length;
            m_heldSent = 0;
        }
    }
    m_lastPing = m_events->GetTickMs();
    MarkActive(m_lastPing);
    return !request || AnswerConfiguration();
}

bool CDataConnection::AnswerConfiguration()
{
    while (m_awaitingConfiguration && m_configurationSignalled) {
        m_configurationSignalled = false;
        if (!m_configurationHandled) {
            m_awaitingConfiguration = false;
            break;
        }
        // The write buffer still holds the answer: the client is not read
        // while it waits.
        if (m_api->WriteMessage() != STUB_WRITE_OK)
            return Debug(__LINE__, 0), false;
    }
    return true;
}

bool CDataConnection::WriteToDriver()
{
    uint8_t* message = m_api->GetWriteBuffer() + RECORD_HEAD;
    // The driver reads as many bytes as the message's own length word
    // says: one that differs from what arrived would make it read bytes of
    // an earlier message.
    if (Get32(message + STUB_MESSAGE_LENGTH_OFFSET) != m_bodyLength)
        return Debug(__LINE__, m_bodyLength), false;
    if (m_api->WriteMessage() != STUB_WRITE_OK)
        return Debug(__LINE__, 0), false;
    if (Get32(message + STUB_MESSAGE_KIND_OFFSET) != STUB_KIND_DRIVER_REQUEST)
        return true;
    m_awaitingConfiguration = true;
    return AnswerConfiguration();
}

bool CDataConnection::InputStaged() const
{
    size_t staged = m_inputEnd - m_inputStart;
    return m_inBody ? staged > 0 : staged >= RECORD_HEAD;
}

bool CDataConnection::ReceiveFromClient(int limit)
{
    for (int records = 0; records < limit && !m_awaitingConfiguration; ++records) {
        size_t count = 0;
        if (!m_inBody) {
            if (m_inputEnd - m_inputStart < RECORD_HEAD) {
                // At most the first 7 bytes of a header move.
                memmove(m_input.data(), m_input.data() + m_inputStart, m_inputEnd - m_inputStart);
                m_inputEnd -= m_inputStart;
                m_inputStart = 0;
                if (m_socket->ReceiveSome(m_input.data() + m_inputEnd, m_input.size() - m_inputEnd, &count) != SOCK_OK)
                    return Debug(__LINE__, 0), false;
                m_inputEnd += count;
                if (m_inputEnd < RECORD_HEAD)
                    return true;
            }
            const uint8_t* header = m_input.data() + m_inputStart;
            m_inputStart += RECORD_HEAD;
            m_lastReceive = m_events->GetTickMs();
            uint32_t type = Get32(header);
            uint32_t length = Get32(header + 4);
            if (type == DATA_RECORD_PING)
                continue;
            if (type != DATA_RECORD_MESSAGE || length < STUB_MESSAGE_MIN)
                return Debug(__LINE__, type), false;
            if (length > m_writeCapacity) {
                if (!m_large)
                    return Debug(__LINE__, length), false;
                // Longer than any message the driver takes: the client's
                // doing, not a buffer that could not be had.
                if (length > Largest())
                    return TooLong(DataEnd::RecordTooLong, length), false;
                if (!EnsureWriteBuffer(length))
                    return NoMemory(), false;
            }
            m_inBody = true;
            m_bodyLength = length;
            m_bodyHave = 0;
        }
        uint8_t* message = m_api->GetWriteBuffer() + RECORD_HEAD;
        size_t staged = std::min<size_t>(m_inputEnd - m_inputStart, m_bodyLength - m_bodyHave);
        memcpy(message + m_bodyHave, m_input.data() + m_inputStart, staged);
        m_inputStart += staged;
        m_bodyHave += staged;
        // The rest of the body goes straight to the write buffer, what
        // follows it to the emptied read-ahead.
        while (m_bodyHave < m_bodyLength) {
            size_t rest = m_bodyLength - m_bodyHave;
            m_inputStart = m_inputEnd = 0;
            if (m_socket->ReceiveSomeInto(message + m_bodyHave, rest, m_input.data(), m_input.size(), &count) !=
                SOCK_OK)
                return Debug(__LINE__, 0), false;
            if (count == 0)
                return true;
            m_bodyHave += std::min(count, rest);
            m_inputEnd = count > rest ? count - rest : 0;
        }
        m_inBody = false;
        if (!WriteToDriver())
            return false;
        ++m_ahead;
        // The next record is received when the socket says it is there, not
        // by a receive that most often finds nothing.
        if (!InputStaged())
            break;
    }
    return true;
}
