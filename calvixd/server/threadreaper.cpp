/*
 * Keeps threads that did not end within a join limit on a process-wide list, together with the
 * object each one needs kept alive, and deletes them once a later non-blocking join succeeds.
 * JoinOrAbandon adds entries under the list mutex. Sweep takes ended entries out under that mutex
 * and deletes them after releasing it. GetAbandonedCount reads the list size under the same mutex.
 */
#include "calvixd/server/threadreaper.h"

#include <mutex>
#include <vector>

namespace {

struct AbandonedThread {
    CThread* thread;
    std::shared_ptr<void> keepAlive;
};

struct ReaperList {
    std::mutex lock; // guards threads
    std::vector<AbandonedThread> threads;
};

// Never destroyed: an abandoned thread may still run while the process
// exits, and must not see what it uses freed by static destructors.
ReaperList* GetList()
{
    static ReaperList* list = new ReaperList();
    return list;
}

} // namespace

int CThreadReaper::JoinOrAbandon(CThread** thread, int ms, std::shared_ptr<void> keepAlive, CDebugLogger* log,
                                 uint16_t module, uint32_t line)
{
    // The caller's pointer is cleared before anything else, so the caller never keeps an object
    // that is deleted or listed below.
    CThread* object = *thread;
    *thread = nullptr;
    if (!object)
        return SYNC_OK;
    int result = object->Join(ms);
    if (result == SYNC_OK) {
        delete object;
        return SYNC_OK;
    }
    if (log)
        log->LogDebug(module, line, ERROR_TIMEOUT);
    ReaperList* list = GetList();
    std::lock_guard<std::mutex> guard(list->lock);
    list->threads.push_back({object, std::move(keepAlive)});
    return result;
}

void CThreadReaper::Sweep()
{
    ReaperList* list = GetList();
    std::vector<AbandonedThread> ended;
    {
        std::lock_guard<std::mutex> guard(list->lock);
        for (size_t i = 0; i < list->threads.size();) {
            // Join(0) only polls, so Sweep never blocks on a running thread; an entry is moved out
            // only once its thread has ended.
            if (list->threads[i].thread->Join(0) == SYNC_OK) {
                ended.push_back(std::move(list->threads[i]));
                list->threads.erase(list->threads.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                i++;
            }
        }
    }
    // Deleting after the lock is released keeps thread-object destructors, and the keepAlive
    // references dropped with ended, from running under the list mutex.
    for (AbandonedThread& entry : ended)
        delete entry.thread;
}

size_t CThreadReaper::GetAbandonedCount()
{
    ReaperList* list = GetList();
    std::lock_guard<std::mutex> guard(list->lock);
    return list->threads.size();
}
