/*
 * Puts the burst table behind one mutex and decides, record by record, whether to write it now or
 * only count it. logConnectionMessage and logPeerMessage ask the table, write any finished
 * window's count first, then the record itself. A flusher thread made by startConnectionLog sweeps
 * the table each tick and writes the counts of windows that are over, and flushConnectionLog
 * writes a leaving connection's counts at once. stopConnectionLog joins the flusher and writes
 * what is still held. Every write happens with burstMutex released.
 */
#include "ovusbd/clients/connectionlog.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>

#include "ovusbd/base/log.h"
#include "ovusbd/base/util.h"
#include "ovusbd/clients/logbursttable.h"

namespace {

// Guards table, counting and stopping. Never held while a record is
// written: logMutex may wait on a slow log target.
pthread_mutex_t burstMutex = PTHREAD_MUTEX_INITIALIZER;
LogBurstTable table;
// True from startConnectionLog until endCounting. While false, each record is written as it comes
// and the table is left alone.
bool counting = false;
// Set by stopConnectionLog to end the flusher's loop. It is read under burstMutex, so a stop that
// comes while the flusher is writing is still seen.
bool stopping = false;
pthread_cond_t flusherWake;  // CLOCK_MONOTONIC; made by start
pthread_t flusher;
int64_t tickMs = 1000;
// Atomic: set by start, read by any logging thread outside burstMutex (the
// lookup takes the connection module's locks).
ConnectionSourceLookup sourceLookup = nullptr;

// Milliseconds on the monotonic clock, the time base of every window start in the table: 5 s and
// 250000000 ns give 5250.
int64_t nowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// There are three kinds of report: a source's count names the source, a null format is the
// overflow count, and any other report names the connection. An overflow report has bySource
// false, so the first test never takes it.
void writeReports(const LogBurstReport* reports, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const LogBurstReport& r = reports[i];
        if (r.format != nullptr && r.bySource) {
            char source[64];
            formatPeerSource(r.source, source, sizeof source);
            logMessage(r.level, "Peer %s: %u more records like \"%s\" not logged", source, r.count, r.format);
        } else if (r.format == nullptr) {
            logMessage(r.level, "%u log records of further connections not logged: too many connections at once",
                       r.count);
        } else {
            logMessage(r.level, "Connection %u: %u more records like \"%s\" not logged", r.connectionId, r.count,
                       r.format);
        }
    }
}

void* flusherThread(void*) {
    // One sweep can free every slot and add the overflow count, so kLogBurstSlots + 1 entries hold
    // everything it writes.
    LogBurstReport reports[kLogBurstSlots + 1];
    pthread_mutex_lock(&burstMutex);
    while (!stopping) {
        const timespec deadline = monotonicDeadline(long(tickMs));
        // Wakes after one tick or at stopConnectionLog's signal. Either way one more sweep runs,
        // so counts whose window has ended are written before the thread leaves.
        pthread_cond_timedwait(&flusherWake, &burstMutex, &deadline);
        const size_t count = sweepLogBursts(&table, nowMs(), reports, kLogBurstSlots + 1);
        // Released while writing: the log target may be slow, and loggers must not wait for it on
        // burstMutex.
        pthread_mutex_unlock(&burstMutex);
        writeReports(reports, count);
        pthread_mutex_lock(&burstMutex);
    }
    pthread_mutex_unlock(&burstMutex);
    return nullptr;
}

// Stops counting, logs every count still held and frees the flusher's
// condition (its thread is not running).
void endCounting() {
    LogBurstReport reports[kLogBurstSlots + 1];
    pthread_mutex_lock(&burstMutex);
    counting = false;
    // Cleared so that no later logConnectionMessage calls the lookup.
    __atomic_store_n(&sourceLookup, nullptr, __ATOMIC_RELEASE);
    const size_t count = releaseAllLogBursts(&table, reports, kLogBurstSlots + 1);
    pthread_mutex_unlock(&burstMutex);
    // Destroyed only here because no thread waits on it any more: the flusher has been joined, or
    // its creation failed.
    pthread_cond_destroy(&flusherWake);
    writeReports(reports, count);
}

} // namespace

void logConnectionMessage(uint16_t connectionId, int level, const char* format, ...) {
    // Read and called before burstMutex is taken, because the lookup takes the connection module's
    // locks and is called with no lock of this module held.
    const ConnectionSourceLookup lookup = __atomic_load_n(&sourceLookup, __ATOMIC_ACQUIRE);
    PeerSource source{};
    const bool known = lookup != nullptr && lookup(connectionId, &source);
    // Zeroed so that an entry the table leaves untouched has count 0; admitLogRecord fills only
    // the first.
    LogBurstReport reports[2] = {};
    bool write = true;
    pthread_mutex_lock(&burstMutex);
    if (counting) {
        write = known ? admitConnectionSourceRecord(&table, connectionId, source, level, format, nowMs(), reports)
                      : admitLogRecord(&table, connectionId, level, format, nowMs(), &reports[0]);
    }
    pthread_mutex_unlock(&burstMutex);
    // A finished window's count goes out before the record that opened the new window.
    for (const LogBurstReport& report : reports) {
        if (report.count > 0) {
            writeReports(&report, 1);
        }
    }
    if (write) {
        va_list arguments;
        va_start(arguments, format);
        writeLogRecord(level, format, arguments);
        va_end(arguments);
    }
}

void logPeerMessage(const PeerSource& source, int level, const char* format, ...) {
    LogBurstReport report = {};
    bool write = true;
    pthread_mutex_lock(&burstMutex);
    if (counting) {
        write = admitSourceLogRecord(&table, source, level, format, nowMs(), &report);
    }
    pthread_mutex_unlock(&burstMutex);
    if (report.count > 0) {
        writeReports(&report, 1);
    }
    if (write) {
        va_list arguments;
        va_start(arguments, format);
        writeLogRecord(level, format, arguments);
        va_end(arguments);
    }
}

void flushConnectionLog(uint16_t connectionId) {
    // One connection's keys cannot fill more than every slot, so this capacity frees them all in
    // one call. Source keys and the overflow count stay for the flusher.
    LogBurstReport reports[kLogBurstSlots];
    pthread_mutex_lock(&burstMutex);
    const size_t count = releaseConnectionLogBursts(&table, connectionId, reports, kLogBurstSlots);
    pthread_mutex_unlock(&burstMutex);
    writeReports(reports, count);
}

int startConnectionLog(uint32_t linesPerWindow, uint32_t windowMs, ConnectionSourceLookup sourceOf) {
    pthread_mutex_lock(&burstMutex);
    // Returning -EALREADY here keeps flusherWake from being made again while a running flusher
    // waits on it.
    const bool running = counting;
    pthread_mutex_unlock(&burstMutex);
    if (running) {
        return -EALREADY;
    }
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) {
        return -ENOMEM;
    }
    // The flusher's wait deadlines are monotonic, so the condition times its waits on that clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    const int made = pthread_cond_init(&flusherWake, &attributes);
    pthread_condattr_destroy(&attributes);
    if (made != 0) {
        return -made;
    }
    pthread_mutex_lock(&burstMutex);
    // Clears every slot and the overflow count left from an earlier run.
    initLogBurstTable(&table, linesPerWindow, windowMs);
    // A tick of at most a second: a count is logged soon after its window.
    tickMs = windowMs < 1000 ? (windowMs > 0 ? windowMs : 1) : 1000;
    stopping = false;
    counting = true;
    __atomic_store_n(&sourceLookup, sourceOf, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&burstMutex);
    // Started after counting is on, so records may be counted before its first sweep.
    const int rc = pthread_create(&flusher, nullptr, flusherThread, nullptr);
    if (rc != 0) {
        endCounting();  // records counted meanwhile are logged, not lost
        return -rc;
    }
    return 0;
}

void stopConnectionLog() {
    pthread_mutex_lock(&burstMutex);
    if (!counting) {
        pthread_mutex_unlock(&burstMutex);
        return;
    }
    // Set under the lock before the signal, so a flusher that is writing right now sees it when it
    // locks again.
    stopping = true;
    pthread_cond_signal(&flusherWake);
    pthread_mutex_unlock(&burstMutex);
    // Joined outside the lock, because the flusher needs burstMutex to see stopping and leave.
    pthread_join(flusher, nullptr);
    // Runs after the join, so the final release and the destruction of the condition never overlap
    // a sweep.
    endCounting();
}
