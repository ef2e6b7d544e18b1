/*
 * Keeps a process-wide cache of large malloc'd buffers for reuse. The cache is bounded by
 * kLargeBufferCacheCount entries and kLargeBufferCacheBytes. A cached buffer's bytes are charged
 * to the budget's server account: giveLargeBuffer keeps a buffer only when tryTakeMemory(nullptr)
 * admits it, and takeLargeBuffer releases that charge as the buffer leaves. emptyLargeBufferCache
 * frees every entry; the first give installs it as the budget's reclaimer. cacheMutex guards the
 * array and both counters, and within this file the only budget call made while it is held is
 * tryTakeMemory.
 */
#include "ovusbd/protocol/largebuffers.h"

#include "ovusbd/protocol/memorybudget.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>

namespace {

struct Cached {
    void* buffer;
    // Usable size may exceed what was asked, so a buffer can later serve a larger request than the
    // one it was made for.
    size_t size;  // malloc_usable_size
};

pthread_mutex_t cacheMutex = PTHREAD_MUTEX_INITIALIZER;
Cached cache[kLargeBufferCacheCount];
size_t cachedCount = 0;  // entries 0..cachedCount-1 are set
size_t cachedBytes = 0;
pthread_once_t reclaimerOnce = PTHREAD_ONCE_INIT;

// What the cache holds counts for the memory budget, and goes when a take
// needs it.
void installReclaimer() {
    setMemoryReclaimer(emptyLargeBufferCache);
}

} // namespace

uint8_t* takeLargeBuffer(size_t size, bool zeroed, bool* fresh) {
    if (size >= kLargeBufferMinimum) {
        pthread_mutex_lock(&cacheMutex);
        size_t best = cachedCount;
        for (size_t i = 0; i < cachedCount; i++) {
            // Best fit: with 80 KiB and 1 MiB cached, a 70 KiB request takes the 80 KiB one.
            if (cache[i].size >= size && (best == cachedCount || cache[i].size < cache[best].size)) {
                best = i;
            }
        }
        void* found = nullptr;
        size_t foundSize = 0;
        if (best != cachedCount) {
            found = cache[best].buffer;
            foundSize = cache[best].size;
            cachedBytes -= foundSize;
            // The last entry fills the hole, which keeps entries 0..cachedCount-1 packed; their
            // order is not kept.
            cache[best] = cache[--cachedCount];
        }
        pthread_mutex_unlock(&cacheMutex);
        if (found != nullptr) {
            // The charge moves to whoever takes the buffer, and it is released outside the mutex.
            releaseMemory(nullptr, foundSize);
            if (fresh != nullptr) {
                *fresh = false;
            }
            return static_cast<uint8_t*>(found);
        }
    }
    if (fresh != nullptr) {
        *fresh = true;
    }
    return static_cast<uint8_t*>(zeroed ? calloc(1, size) : malloc(size));
}

void giveLargeBuffer(void* buffer) {
    if (buffer == nullptr) {
        return;
    }
    // A request below the minimum may still be kept when malloc rounded its block up.
    const size_t size = malloc_usable_size(buffer);
    if (size >= kLargeBufferMinimum && size <= kLargeBufferCacheBytes) {
        pthread_once(&reclaimerOnce, installReclaimer);
        pthread_mutex_lock(&cacheMutex);
        // A server take is refused while any take waits, so the cache never holds bytes that a
        // waiting client needs.
        const bool kept = cachedCount < kLargeBufferCacheCount && cachedBytes + size <= kLargeBufferCacheBytes &&
                          tryTakeMemory(nullptr, size);
        if (kept) {
            cache[cachedCount++] = Cached{buffer, size};
            cachedBytes += size;
        }
        pthread_mutex_unlock(&cacheMutex);
        if (kept) {
            return;
        }
    }
    free(buffer);
}

size_t largeBufferCacheCount() {
    pthread_mutex_lock(&cacheMutex);
    const size_t count = cachedCount;
    pthread_mutex_unlock(&cacheMutex);
    return count;
}

size_t largeBufferCacheBytes() {
    pthread_mutex_lock(&cacheMutex);
    const size_t bytes = cachedBytes;
    pthread_mutex_unlock(&cacheMutex);
    return bytes;
}

void emptyLargeBufferCache() {
    pthread_mutex_lock(&cacheMutex);
    while (cachedCount > 0) {
        free(cache[--cachedCount].buffer);
    }
    // The charge is dropped after unlocking, matching take, so no budget lock nests inside
    // cacheMutex here.
    const size_t freed = cachedBytes;
    cachedBytes = 0;
    pthread_mutex_unlock(&cacheMutex);
    releaseMemory(nullptr, freed);
}
