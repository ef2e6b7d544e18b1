/*
 * Keeps the per-key counts. admitKeyed looks up a (connection or source, format) key among the
 * fixed slots, logs the first linesPerWindow records of its window, counts the rest, and hands
 * back the old count when a new window starts. A new key takes a free slot, else a slot whose
 * window is over, else it only raises the single overflow count. The release functions free the
 * slots that a rule picks and turn their counts into reports.
 */
#include "ovusbd/clients/logbursttable.h"

#include <string.h>

namespace {

bool windowOver(const LogBurstTable* table, const LogBurstSlot& slot, int64_t nowMs) {
    // The window is over at its edge: with windowMs 10000, a window started at 5000 is over at
    // 15000.
    return nowMs - slot.windowStart >= table->windowMs;
}

LogBurstReport reportOf(const LogBurstSlot& slot) {
    return {slot.connectionId, slot.bySource, slot.source, slot.level, slot.format, slot.counted};
}

struct BurstKey {
    uint16_t connectionId;
    bool bySource;
    PeerSource source;
};

bool keyMatches(const LogBurstSlot& slot, const BurstKey& key) {
    // Connection keys carry no source, so the source is compared only for source keys.
    return slot.connectionId == key.connectionId && slot.bySource == key.bySource &&
           (!key.bySource || samePeerSource(slot.source, key.source));
}

// Frees the slots `pick` selects; the counts they hold go to out.
template <typename Pick>
size_t releaseSlots(LogBurstTable* table, Pick pick, LogBurstReport* out, size_t capacity) {
    size_t written = 0;
    for (LogBurstSlot& slot : table->slots) {
        if (!slot.used || !pick(slot)) {
            continue;
        }
        // A slot with nothing counted is freed without a report.
        if (slot.counted > 0) {
            if (written == capacity) {
                break;  // the rest waits for the next call
            }
            out[written++] = reportOf(slot);
        }
        slot.used = false;
    }
    return written;
}

size_t releaseOverflow(LogBurstTable* table, LogBurstReport* out, size_t capacity) {
    // With nothing to report or no room left, the count stays for the next call.
    if (table->overflow == 0 || capacity == 0) {
        return 0;
    }
    *out = {0, false, PeerSource{}, table->overflowLevel, nullptr, table->overflow};
    table->overflow = 0;
    return 1;
}

bool admitKeyed(LogBurstTable* table, const BurstKey& key, int level, const char* format, int64_t nowMs,
                LogBurstReport* report) {
    *report = {key.connectionId, key.bySource, key.source, level, format, 0};
    // Only the first free slot and the first other slot whose window is over are kept as places
    // for a new key. The scan still runs to the end, since the key's own slot may lie after both.
    LogBurstSlot* unused = nullptr;
    LogBurstSlot* finished = nullptr;
    for (LogBurstSlot& slot : table->slots) {
        if (!slot.used) {
            unused = unused != nullptr ? unused : &slot;
            continue;
        }
        // format is compared by address, so each call site's literal is a key of its own.
        if (keyMatches(slot, key) && slot.format == format) {
            // A new window: the old count goes to *report, and this record is logged as the first
            // of the new window. With linesPerWindow 10, records 1 to 10 of a window are logged
            // and the 11th onward are only counted.
            if (windowOver(table, slot, nowMs)) {
                *report = reportOf(slot);
                slot.windowStart = nowMs;
                slot.logged = 0;
                slot.counted = 0;
            }
            if (slot.logged < table->linesPerWindow) {
                slot.logged++;
                return true;
            }
            slot.counted++;
            return false;
        }
        if (finished == nullptr && windowOver(table, slot, nowMs)) {
            finished = &slot;
        }
    }
    // A free slot comes first, so a finished window's count stays in place until a sweep reports
    // it.
    LogBurstSlot* slot = unused != nullptr ? unused : finished;
    if (slot == nullptr) {
        // The overflow report carries the lowest level among the records it counts.
        if (table->overflow == 0 || level < table->overflowLevel) {
            table->overflowLevel = level;
        }
        table->overflow++;
        return false;
    }
    // Taking over a finished slot reports its count first, which may be 0.
    if (slot == finished) {
        *report = reportOf(*finished);
    }
    *slot = {key.connectionId, key.bySource, key.source, true, level, format, nowMs, 1, 0};
    return true;
}

} // namespace

void initLogBurstTable(LogBurstTable* table, uint32_t linesPerWindow, int64_t windowMs) {
    memset(table, 0, sizeof *table);
    // 0 becomes 1, so the first record of every window is always logged.
    table->linesPerWindow = linesPerWindow > 0 ? linesPerWindow : 1;
    table->windowMs = windowMs;
}

bool admitLogRecord(LogBurstTable* table, uint16_t connectionId, int level, const char* format, int64_t nowMs,
                    LogBurstReport* report) {
    return admitKeyed(table, {connectionId, false, PeerSource{}}, level, format, nowMs, report);
}

bool admitSourceLogRecord(LogBurstTable* table, const PeerSource& source, int level, const char* format,
                          int64_t nowMs, LogBurstReport* report) {
    return admitKeyed(table, {0, true, source}, level, format, nowMs, report);
}

bool admitConnectionSourceRecord(LogBurstTable* table, uint16_t connectionId, const PeerSource& source, int level,
                                 const char* format, int64_t nowMs, LogBurstReport reports[2]) {
    // Preset to count 0, because when the connection key refuses, the source key is never asked.
    reports[1] = {0, true, source, level, format, 0};
    // Refused by the connection key: the record is counted there only, and the source key does not
    // count it again.
    if (!admitKeyed(table, {connectionId, false, PeerSource{}}, level, format, nowMs, &reports[0])) {
        return false;
    }
    // The connection key has already taken this record as logged; if the source key refuses it,
    // only the source key counts it.
    return admitKeyed(table, {0, true, source}, level, format, nowMs, &reports[1]);
}

size_t sweepLogBursts(LogBurstTable* table, int64_t nowMs, LogBurstReport* out, size_t capacity) {
    const size_t written =
        releaseSlots(table, [&](const LogBurstSlot& slot) { return windowOver(table, slot, nowMs); }, out, capacity);
    // written never exceeds capacity, so the overflow count gets whatever room is left.
    return written + releaseOverflow(table, out + written, capacity - written);
}

size_t releaseConnectionLogBursts(LogBurstTable* table, uint16_t connectionId, LogBurstReport* out, size_t capacity) {
    // Frees only the connection's own keys. The source keys its records also went to keep running
    // to the end of their windows.
    return releaseSlots(
        table, [&](const LogBurstSlot& slot) { return !slot.bySource && slot.connectionId == connectionId; }, out,
        capacity);
}

size_t releaseAllLogBursts(LogBurstTable* table, LogBurstReport* out, size_t capacity) {
    const size_t written = releaseSlots(table, [](const LogBurstSlot&) { return true; }, out, capacity);
    return written + releaseOverflow(table, out + written, capacity - written);
}
