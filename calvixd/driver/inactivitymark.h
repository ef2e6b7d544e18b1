// The inactivity rule of a device in use: the device is marked inactive
// once the driver has sent it no message for its inactivity time-out, and
// active again at the driver's next message or when the time-out is
// switched off. Pure bookkeeping: the caller supplies the time (a wrapping
// millisecond tick), holds the lock and passes on what each call reports.
#pragma once

#include <cstdint>

enum class InactivityReport {
    None,     // nothing changed that the core is told of
    Inactive, // the device became inactive
    Active,   // the device became active
};

class CInactivityMark {
public:
    explicit CInactivityMark(uint32_t timeoutSeconds) : m_timeout(timeoutSeconds) {}

    // A data connection starts: active, its silence counted from nowMs.
    void Start(uint32_t nowMs);
    // A message from the driver.
    InactivityReport OnActivity(uint32_t nowMs);
    // A new time-out, 0 for none. Switching it off makes an inactive device
    // active; switching it on again counts the silence from nowMs, since
    // nothing was counted while it was off. A change between two non-zero
    // values keeps the count.
    InactivityReport SetTimeout(uint32_t seconds, uint32_t nowMs);
    // Marks the device inactive once its silence reaches the time-out.
    InactivityReport Check(uint32_t nowMs);
    // Milliseconds until Check would mark the device inactive, 0 when it is
    // due; -1 when no mark is coming (no time-out, or inactive already).
    int64_t TimeToMark(uint32_t nowMs) const;

    uint32_t GetTimeout() const { return m_timeout; }
    bool IsInactive() const { return m_inactive; }

private:
    uint32_t m_timeout;
    bool m_inactive = false;
    // The last message, or when the count started over.
    uint32_t m_countFrom = 0;
};
