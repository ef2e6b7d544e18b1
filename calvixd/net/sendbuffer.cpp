#include "calvixd/net/sendbuffer.h"

#include <cstring>

namespace {

// Room kept by a buffer that has emptied; more goes back to the system.
constexpr size_t KEPT_ROOM = 16 * 1024;

} // namespace

UnsentVerdict JudgeRecord(const UnsentLimits& limits, size_t held, size_t size, uint64_t total, uint32_t holders,
                          bool behind)
{
    if (size > limits.connection || held > limits.connection - size)
        return UnsentVerdict::OverConnection;
    const uint64_t share = limits.total / (holders > 0 ? holders : 1);
    if (behind && total + size > limits.total && held + size > share)
        return UnsentVerdict::OverTotal;
    return UnsentVerdict::Take;
}

bool BehindTooLong(const UnsentLimits& limits, size_t held, uint32_t nowMs, bool* behind, uint32_t* since)
{
    if (held <= limits.cap) {
        *behind = false;
        return false;
    }
    if (!*behind) {
        *behind = true;
        *since = nowMs;
        return false;
    }
    // Unsigned difference: right across the wrap of the tick.
    return nowMs - *since > limits.behindMs;
}

CSendBuffer::CSendBuffer(CSendBuffer&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_start(other.m_start), m_sum(other.m_sum)
{
    other.m_bytes.clear();
    other.m_start = 0;
}

CSendBuffer& CSendBuffer::operator=(CSendBuffer&& other) noexcept
{
    if (this != &other) {
        Clear();
        m_bytes = std::move(other.m_bytes);
        m_start = other.m_start;
        m_sum = other.m_sum;
        other.m_bytes.clear();
        other.m_start = 0;
    }
    return *this;
}

void CSendBuffer::Count(size_t before, int64_t change)
{
    if (!m_sum || change == 0)
        return;
    m_sum->bytes.fetch_add(static_cast<uint64_t>(change));
    const size_t after = before + static_cast<size_t>(change);
    if (before == 0 && after > 0)
        m_sum->holders.fetch_add(1);
    else if (before > 0 && after == 0)
        m_sum->holders.fetch_sub(1);
}

void CSendBuffer::Append(const void* bytes, size_t size)
{
    if (size == 0)
        return;
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    const size_t before = Size();
    m_bytes.insert(m_bytes.end(), first, first + size);
    Count(before, static_cast<int64_t>(size));
}

void CSendBuffer::Consume(size_t count)
{
    if (count > Size())
        count = Size();
    const size_t before = Size();
    m_start += count;
    Count(before, -static_cast<int64_t>(count));
    if (m_start == m_bytes.size()) {
        Clear();
        return;
    }
    // Sent bytes are dropped once they are half the buffer: each byte is
    // moved at most about once.
    if (m_start >= m_bytes.size() / 2) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
}

void CSendBuffer::Clear()
{
    Count(Size(), -static_cast<int64_t>(Size()));
    m_start = 0;
    if (m_bytes.capacity() > KEPT_ROOM)
        std::vector<uint8_t>().swap(m_bytes);
    else
        m_bytes.clear();
}
