/*
 * Keeps a device's inactivity state from a caller-supplied wrapping millisecond tick; every change
 * is returned as a report, and nothing here takes a lock.
 */
#include "calvixd/driver/inactivitymark.h"

void CInactivityMark::Start(uint32_t nowMs)
{
    m_inactive = false;
    m_countFrom = nowMs;
}

InactivityReport CInactivityMark::OnActivity(uint32_t nowMs)
{
    m_countFrom = nowMs;
    if (!m_inactive)
        return InactivityReport::None;
    m_inactive = false;
    return InactivityReport::Active;
}

InactivityReport CInactivityMark::SetTimeout(uint32_t seconds, uint32_t nowMs)
{
    uint32_t old = m_timeout;
    m_timeout = seconds;
    if (seconds == 0) {
        if (!m_inactive)
            return InactivityReport::None;
        m_inactive = false;
        return InactivityReport::Active;
    }
    if (old == 0)
        m_countFrom = nowMs;
    return InactivityReport::None;
}

InactivityReport CInactivityMark::Check(uint32_t nowMs)
{
    if (TimeToMark(nowMs) != 0)
        return InactivityReport::None;
    m_inactive = true;
    return InactivityReport::Inactive;
}

int64_t CInactivityMark::TimeToMark(uint32_t nowMs) const
{
    if (m_timeout == 0 || m_inactive)
        return -1;
    // 64 bits: the time-out is not range-checked here.
    int64_t limit = static_cast<int64_t>(m_timeout) * 1000;
    // The cast makes the subtraction wrap, so the silence stays right across a tick rollover:
    // countFrom 0xFFFFFFF0 and nowMs 5 give 21 ms.
    int64_t silent = static_cast<uint32_t>(nowMs - m_countFrom);
    return silent >= limit ? 0 : limit - silent;
}
