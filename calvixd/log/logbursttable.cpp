/*
 * Decides, per key of source text and call-site address, whether a line is written or only
 * counted. It does so in one pass over a fixed vector of slots. Each slot runs its own window from
 * its first line, and one table-wide window caps lines and reports together. Counts that find no
 * slot, or no room in the total, fall into a single overflow count. Admit handles single lines,
 * Sweep frees slots whose window is over, and ReleaseAll empties the whole table at the end.
 */
#include "calvixd/log/logbursttable.h"

#include <cstring>

namespace {

void CopySource(char* out, const char* source)
{
    // A null source gives the empty key. A longer source is cut to 63 bytes, so two sources that
    // agree in those bytes share one slot.
    size_t length = source ? strnlen(source, LOG_BURST_SOURCE_SIZE - 1) : 0;
    if (length > 0)
        memcpy(out, source, length);
    out[length] = '\0';
}

} // namespace

// A windowMs of 0 is kept as given: WindowOver is then always true, and every line starts a fresh
// window.
CLogBurstTable::CLogBurstTable(size_t slots, uint32_t linesPerWindow, uint32_t windowMs, uint32_t totalPerWindow)
    : m_slots(slots > 0 ? slots : 1), m_linesPerWindow(linesPerWindow > 0 ? linesPerWindow : 1),
      m_windowMs(windowMs), m_total(totalPerWindow)
{
}

bool CLogBurstTable::TakeTotal(uint32_t nowMs)
{
    if (m_total == 0)
        return true;
    // The total's window restarts lazily, at the first take after it is over. Example: windowMs
    // 1000 and total 5 started at 0: a sixth take at 500 fails, and a take at 1000 restarts the
    // count.
    if (!m_totalStarted || nowMs - m_totalStart >= m_windowMs) {
        m_totalStarted = true;
        m_totalStart = nowMs;
        m_totalWritten = 0;
    }
    if (m_totalWritten >= m_total)
        return false;
    m_totalWritten++;
    return true;
}

void CLogBurstTable::Overflow(uint32_t count, int level)
{
    // The first overflow sets the level; after that, only a more severe (smaller) level replaces
    // it.
    if (m_overflow == 0 || level < m_overflowLevel)
        m_overflowLevel = level;
    m_overflow += count;
}

bool CLogBurstTable::ReportWithin(const Slot& slot, uint32_t nowMs, LogBurstReport* report)
{
    if (slot.counted == 0)
        return false;
    // A report spends one unit of the total, just as a line does.
    if (!TakeTotal(nowMs)) {
        Overflow(slot.counted, slot.level);
        return false;
    }
    ReportOf(slot, report);
    return true;
}

bool CLogBurstTable::WindowOver(const Slot& slot, uint32_t nowMs) const
{
    // Unsigned difference: right across the wrap of the tick.
    return nowMs - slot.windowStart >= m_windowMs;
}

void CLogBurstTable::ReportOf(const Slot& slot, LogBurstReport* report)
{
    memcpy(report->source, slot.source, sizeof report->source);
    report->site = slot.site;
    report->level = slot.level;
    report->count = slot.counted;
}

bool CLogBurstTable::Admit(const char* source, const char* site, int level, uint32_t nowMs, LogBurstReport* report)
{
    char key[LOG_BURST_SOURCE_SIZE];
    CopySource(key, source);
    *report = LogBurstReport();
    Slot* unused = nullptr;
    Slot* finished = nullptr;
    // One pass finds the key's slot, the first free slot and the first slot whose window is over.
    for (Slot& slot : m_slots) {
        if (!slot.used) {
            unused = unused ? unused : &slot;
            continue;
        }
        if (slot.site == site && strcmp(slot.source, key) == 0) {
            // Example with linesPerWindow 2 and windowMs 1000: lines at 0 and 10 are written and
            // one at 20 is counted; a line at 1005 first reports that count of 1, then is written.
            if (WindowOver(slot, nowMs)) {
                ReportWithin(slot, nowMs, report);
                slot.windowStart = nowMs;
                slot.written = 0;
                slot.counted = 0;
            }
            // The report carries the most severe level of its lines.
            if (slot.counted == 0 || level < slot.level)
                slot.level = level;
            // The short-circuit keeps a line beyond the key's own limit from spending the total.
            if (slot.written < m_linesPerWindow && TakeTotal(nowMs)) {
                slot.written++;
                return true;
            }
            slot.counted++;
            return false;
        }
        if (!finished && WindowOver(slot, nowMs))
            finished = &slot;
    }
    // A free slot is taken before a finished one, so a finished slot's count is reported only when
    // it must be reused.
    Slot* slot = unused ? unused : finished;
    if (!slot) {
        Overflow(1, level);
        return false;
    }
    if (slot == finished)
        ReportWithin(*finished, nowMs, report);
    slot->used = true;
    memcpy(slot->source, key, sizeof key);
    slot->site = site;
    slot->level = level;
    slot->windowStart = nowMs;
    slot->written = 0;
    slot->counted = 0;
    // The first line of a new key still needs room in the total; without it, the line is counted
    // under the new key.
    if (TakeTotal(nowMs)) {
        slot->written = 1;
        return true;
    }
    slot->counted = 1;
    return false;
}

template <typename Pick>
void CLogBurstTable::Release(Pick pick, bool bounded, uint32_t nowMs, std::vector<LogBurstReport>* out)
{
    out->reserve(m_slots.size() + 1);
    for (Slot& slot : m_slots) {
        if (!slot.used || !pick(slot))
            continue;
        LogBurstReport report;
        // Bounded release runs the count through the total; unbounded release reports every
        // nonzero count.
        if (bounded ? ReportWithin(slot, nowMs, &report) : slot.counted > 0) {
            if (!bounded)
                ReportOf(slot, &report);
            out->push_back(report);
        }
        // The slot is freed even when its count was 0 or went into the overflow.
        slot.used = false;
    }
}

void CLogBurstTable::ReleaseOverflow(std::vector<LogBurstReport>* out)
{
    if (m_overflow == 0)
        return;
    LogBurstReport report;
    // Null site and empty source mark this report as the overflow count.
    report.level = m_overflowLevel;
    report.count = m_overflow;
    out->push_back(report);
    m_overflow = 0;
}

void CLogBurstTable::Sweep(uint32_t nowMs, std::vector<LogBurstReport>* out)
{
    Release([&](const Slot& slot) { return WindowOver(slot, nowMs); }, true, nowMs, out);
    ReleaseOverflow(out);
}

void CLogBurstTable::ReleaseAll(std::vector<LogBurstReport>* out)
{
    // The last word: every count is written, at most one line per slot.
    Release([](const Slot&) { return true; }, false, 0, out);
    ReleaseOverflow(out);
}

size_t CLogBurstTable::GetUsedSlots() const
{
    size_t used = 0;
    for (const Slot& slot : m_slots)
        used += slot.used ? 1 : 0;
    return used;
}
