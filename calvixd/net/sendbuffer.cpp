/*
 * Applies the unsent-byte rules and keeps each connection's buffer counted in the shared
 * UnsentSum. Every change to Held() (Append, Consume, Clear, SetKernelHeld) records Held() first
 * and then calls Count. Count adds the difference to the byte sum and moves the holder count when
 * a connection goes from empty to holding, or back. Moves leave the source holding nothing, so its
 * destructor changes no sum. The destructor's Clear and SetKernelHeld(0) remove the connection's
 * share.
 */
#include "calvixd/net/sendbuffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Room kept by a buffer that has emptied; more goes back to the system.
constexpr size_t KEPT_ROOM = 16 * 1024;

} // namespace

// Zero holders counts as one. Example: a 32 MiB total over 1024 holders gives a 32 KiB share,
// below the 64 KiB cap, so more than 32 KiB is behind. With 4 holders the share is 8 MiB and the
// cap decides.
bool IsBehind(const UnsentLimits& limits, size_t heldBefore, uint32_t holders)
{
    const uint64_t share = limits.total / (holders > 0 ? holders : 1);
    return heldBefore > std::min<uint64_t>(limits.cap, share);
}

UnsentVerdict JudgeRecord(const UnsentLimits& limits, size_t held, size_t size, uint64_t total, uint32_t holders,
                          bool behind)
{
    // Checking size first keeps connection - size from wrapping. Example: a 1 MiB limit, 900 KiB
    // held and a 200 KiB record gives OverConnection.
    if (size > limits.connection || held > limits.connection - size)
        return UnsentVerdict::OverConnection;
    const uint64_t share = limits.total / (holders > 0 ? holders : 1);
    // All three must hold: the connection is behind, the sum would pass the total, and this
    // connection would pass its share.
    if (behind && total + size > limits.total && held + size > share)
        return UnsentVerdict::OverTotal;
    return UnsentVerdict::Take;
}

bool BehindTooLong(const UnsentLimits& limits, size_t held, uint32_t nowMs, bool* behind, uint32_t* since)
{
    // At or under the cap the behind flag resets, so a later fall behind starts a fresh deadline.
    if (held <= limits.cap) {
        *behind = false;
        return false;
    }
    // The first time over the cap only stamps the tick; the deadline runs from there.
    if (!*behind) {
        *behind = true;
        *since = nowMs;
        return false;
    }
    // Unsigned difference: right across the wrap of the tick.
    return nowMs - *since > limits.behindMs;
}

CSendBuffer::CSendBuffer(CSendBuffer&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_start(other.m_start), m_kernel(other.m_kernel), m_sum(other.m_sum)
{
    other.m_bytes.clear();
    other.m_start = 0;
    other.m_kernel = 0;
}

CSendBuffer& CSendBuffer::operator=(CSendBuffer&& other) noexcept
{
    if (this != &other) {
        // This buffer's own bytes leave its sum before it takes over other's, so no sum keeps
        // bytes that no buffer holds.
        Clear();
        SetKernelHeld(0);
        m_bytes = std::move(other.m_bytes);
        m_start = other.m_start;
        m_kernel = other.m_kernel;
        m_sum = other.m_sum;
        other.m_bytes.clear();
        other.m_start = 0;
        other.m_kernel = 0;
    }
    return *this;
}

void CSendBuffer::Count(size_t heldBefore)
{
    const size_t after = Held();
    if (!m_sum || after == heldBefore)
        return;
    // Unsigned: a fall wraps and adds up right.
    m_sum->bytes.fetch_add(static_cast<uint64_t>(after) - static_cast<uint64_t>(heldBefore));
    if (heldBefore == 0 && after > 0)
        m_sum->holders.fetch_add(1);
    else if (heldBefore > 0 && after == 0)
        m_sum->holders.fetch_sub(1);
}

void CSendBuffer::SetKernelHeld(size_t bytes)
{
    const size_t before = Held();
    m_kernel = bytes;
    Count(before);
}

void CSendBuffer::Append(const void* bytes, size_t size)
{
    if (size == 0)
        return;
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    const size_t before = Held();
    m_bytes.insert(m_bytes.end(), first, first + size);
    Count(before);
}

void CSendBuffer::Consume(size_t count)
{
    // The count is clamped to what is queued here; the kernel's part is changed only through
    // SetKernelHeld.
    if (count > Size())
        count = Size();
    const size_t before = Held();
    m_start += count;
    Count(before);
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
    const size_t before = Held();
    // Setting the start to the end makes Size() 0, so Count removes these bytes while the kernel
    // part stays counted.
    m_start = m_bytes.size();
    Count(before);
    m_start = 0;
    // More than 16 KiB of capacity is freed through the swap; less is kept for the next records.
    if (m_bytes.capacity() > KEPT_ROOM)
        std::vector<uint8_t>().swap(m_bytes);
    else
        m_bytes.clear();
}
