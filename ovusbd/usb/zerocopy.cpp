#include "ovusbd/usb/zerocopy.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>

#include "ovusbd/base/lockedlist.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/util.h"
#include "ovusbd/usb/devicelist.h"
#include "ovusbd/usb/sysfs.h"
#include "ovusbd/usb/usbfsreturns.h"
#include "ovusbd/usb/usbsettings.h"
#include "ovusbd/usb/usbsys.h"
#include "ovusbd/usb/zerocopyshare.h"

namespace {

// Module state, made by startZeroCopyCollector and freed by its stop.
// `stopMutex` guards `stop` and orders the collector's sleeps with the stop.
// `mappedBytes` is the pages of every mapping in the pool: a mapping is
// counted (within `share`) before it is made and uncounted once unmapped.
struct ZeroCopyContext {
  LockedList* pool = nullptr;  // MappedBuffer* of every mapping, oldest first
  pthread_mutex_t stopMutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t stopSignal;  // on the monotonic clock; made by the start
  bool stop = false;
  bool running = false;
  pthread_t thread{};
  // zerocopyshare.h; read once by the start, atomic only because a test may
  // start the pool again while other threads run.
  std::atomic<uint64_t> share{0};
  std::atomic<uint64_t> idleReserve{0};  // of it, idle mappings kept for reuse
  std::atomic<uint64_t> mappedBytes{0};
  uint64_t waitingBytes = 0;  // of mappings marked waiting; guarded by the pool's lock
};

ZeroCopyContext zeroCopy;

constexpr size_t kPageSize = 4096;

// A mapping's record, kept outside it: the mapping is the buffer alone.
// usbfs backs a mapping with one block of 2^n pages, so a record in front
// of a 64 KiB buffer would make the kernel hold 128 KiB for it.
struct MappedBuffer {
  uint8_t* data;    // the mapping's start, handed out as the buffer
  uint32_t length;  // of the mapping: whole pages, every byte usable
  uint32_t address;
  uint8_t endpoint;
  // Guarded by the pool's lock:
  uint8_t inUse;
  uint8_t idleMark;  // set by one collector pass; the next unmaps it
  uint8_t waiting;   // filled, its holder waits to send it (keepFilledUrbBuffer)
};

size_t mappingLength(const MappedBuffer* entry) { return entry->length; }

// What usbfs holds for a mapping: its whole pages.
uint64_t mappingPages(size_t length) { return (uint64_t(length) + kPageSize - 1) / kPageSize * kPageSize; }

// Counts a mapping of `length` bytes against the share; false, nothing
// counted, when it does not fit.
bool countMapping(size_t length) {
  const uint64_t pages = mappingPages(length);
  uint64_t used = zeroCopy.mappedBytes.load();
  do {
    if (used + pages > zeroCopy.share) return false;
  } while (!zeroCopy.mappedBytes.compare_exchange_weak(used, used + pages));
  return true;
}

void uncountMapping(size_t length) { zeroCopy.mappedBytes.fetch_sub(mappingPages(length)); }

// Zero-filled: what the device does not overwrite must not carry old heap
// contents to the client.
uint8_t* heapBuffer(uint32_t size) { return static_cast<uint8_t*>(calloc(1, size > 0 ? size : 1)); }

struct PoolQuery {
  uint32_t address;
  uint8_t endpoint;
  uint32_t size;
  MappedBuffer* found;
};

void takeIdleEntry(void* item, void* out) {
  PoolQuery* query = static_cast<PoolQuery*>(out);
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  if (query->found || entry->inUse || entry->address != query->address || entry->endpoint != query->endpoint ||
      entry->length < query->size) {
    return;
  }
  entry->inUse = 1;
  entry->idleMark = 0;
  entry->waiting = 0;
  query->found = entry;
}

struct MapRequest {
  PoolQuery query;
  LockedList* pool;
};

void unmapEntry(void* item, void*) {
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  const size_t length = mappingLength(entry);
  usbSys->munmap(entry->data, length);
  free(entry);
  uncountMapping(length);
  // Transfers waiting for usbfs memory may fit now.
  noteUsbfsReturn();
}

bool notInUse(void* item, const void*) { return !static_cast<MappedBuffer*>(item)->inUse; }

// Unmaps every mapping nobody uses; returns whether any went.
bool unmapIdleEntries(LockedList* pool) {
  const uint64_t before = zeroCopy.mappedBytes.load();
  removeFromLockedList(pool, notInUse, unmapEntry, nullptr, nullptr);
  return zeroCopy.mappedBytes.load() < before;
}

// Runs under the device list lock, so the descriptor stays open while it is
// mapped; then takes the pool's lock.
void mapFromDevice(ManagedUsbDevice* device, void* context) {
  MapRequest* request = static_cast<MapRequest*>(context);
  if (device->state == DEVICE_REMOVED || !device->zeroCopyCapable || !request->pool) return;
  forEachInLockedList(request->pool, nullptr, takeIdleEntry, nullptr, &request->query, 0);
  if (request->query.found) return;
  const size_t length = size_t(mappingPages(request->query.size > 0 ? request->query.size : 1));
  auto* entry = static_cast<MappedBuffer*>(calloc(1, sizeof(MappedBuffer)));
  if (!entry) return;
  // A new mapping past the share first takes the place of idle ones; with
  // every mapping in use the caller falls back to a plain buffer.
  if (!countMapping(length) && (!unmapIdleEntries(request->pool) || !countMapping(length))) {
    free(entry);
    return;
  }
  void* mapped = nullptr;
  int result = usbSys->mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, device->usbfsFd, 0, &mapped);
  // usbfs is out of memory (others' transfers and mappings count too): the
  // idle mappings go back, and it is asked once more.
  if (result == -ENOMEM && unmapIdleEntries(request->pool)) {
    result = usbSys->mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, device->usbfsFd, 0, &mapped);
  }
  if (result < 0) {
    uncountMapping(length);
    free(entry);
    // usbfs refuses mappings it cannot back (EACCES without mmap support);
    // asking again would fail the same way.
    if (result == -EACCES) device->zeroCopyCapable = 0;
    return;
  }
  entry->data = static_cast<uint8_t*>(mapped);
  entry->length = uint32_t(length);
  entry->address = request->query.address;
  entry->endpoint = request->query.endpoint;
  entry->inUse = 1;
  if (appendToLockedList(request->pool, entry) < 0) {
    unmapEntry(entry, nullptr);
    return;
  }
  request->query.found = entry;
}

// Key: the buffer's address as callers see it.
bool isEntryOf(void* item, const void* buffer) { return static_cast<MappedBuffer*>(item)->data == buffer; }

void markReleased(void* item, void* found) {
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  if (entry->waiting) zeroCopy.waitingBytes -= mappingPages(mappingLength(entry));
  entry->waiting = 0;
  entry->inUse = 0;
  *static_cast<bool*>(found) = true;
}

struct KeepQuery {
  bool found;
  bool keep;
};

void markWaiting(void* item, void* out) {
  KeepQuery* query = static_cast<KeepQuery*>(out);
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  query->found = true;
  const uint64_t pages = mappingPages(mappingLength(entry));
  if (entry->waiting) {
    query->keep = true;
  } else if (zeroCopy.waitingBytes + pages <= zeroCopy.idleReserve) {
    entry->waiting = 1;
    zeroCopy.waitingBytes += pages;
    query->keep = true;
  }
}

void addIdleBytes(void* item, void* total) {
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  if (!entry->inUse) *static_cast<uint64_t*>(total) += mappingPages(mappingLength(entry));
}

// Picks idle mappings, oldest first, until `excess` bytes are picked.
bool pickExcessIdle(void* item, const void* key) {
  uint64_t* excess = static_cast<uint64_t*>(const_cast<void*>(key));
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  if (*excess == 0 || entry->inUse) return false;
  const uint64_t pages = mappingPages(mappingLength(entry));
  *excess = pages < *excess ? *excess - pages : 0;
  return true;
}

// Idle mappings beyond the reserve go back to usbfs at once: a stream's
// mappings must not keep another client's transfer waiting for the
// collector's passes.
void trimIdleEntries() {
  uint64_t idle = 0;
  forEachInLockedList(zeroCopy.pool, nullptr, addIdleBytes, nullptr, &idle, 0);
  if (idle <= zeroCopy.idleReserve) return;
  uint64_t excess = idle - zeroCopy.idleReserve;
  removeFromLockedList(zeroCopy.pool, pickExcessIdle, unmapEntry, &excess, nullptr);
}

bool idleMarked(void* item, const void*) {
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  return !entry->inUse && entry->idleMark;
}

void markIdle(void* item, void*) {
  MappedBuffer* entry = static_cast<MappedBuffer*>(item);
  if (!entry->inUse) entry->idleMark = 1;
}

// Sleeps up to ms; true when the stop was asked.
bool sleepOrStop(int ms) {
  const struct timespec deadline = monotonicDeadline(ms);
  pthread_mutex_lock(&zeroCopy.stopMutex);
  while (!zeroCopy.stop) {
    if (pthread_cond_timedwait(&zeroCopy.stopSignal, &zeroCopy.stopMutex, &deadline) == ETIMEDOUT) break;
  }
  bool stop = zeroCopy.stop;
  pthread_mutex_unlock(&zeroCopy.stopMutex);
  return stop;
}

void* zeroCopyCollectorThread(void*) {
  int period = usbSettings().collectorSleepMs > 0 ? usbSettings().collectorSleepMs : 1000;
  for (;;) {
    if (sleepOrStop(period) || sleepOrStop(period)) return nullptr;
    // One pass: entries marked by the previous pass go, the other idle ones
    // are marked.
    removeFromLockedList(zeroCopy.pool, idleMarked, unmapEntry, nullptr, nullptr);
    forEachInLockedList(zeroCopy.pool, nullptr, markIdle, nullptr, nullptr, 0);
  }
}

}  // namespace

uint8_t* acquireMappedUrbBuffer(uint32_t address, uint8_t endpoint, uint32_t size, uint32_t minSize) {
  if ((minSize != 0 && size < minSize) || size > UINT32_MAX - kPageSize + 1) return nullptr;
  MapRequest request{{address, endpoint, size, nullptr}, zeroCopy.pool};
  visitDevice(address, mapFromDevice, &request);
  return request.query.found ? request.query.found->data : nullptr;
}

bool releaseMappedUrbBuffer(uint8_t* buffer) {
  bool found = false;
  // Found by identity, whatever became of its device: a mapping never goes
  // to the heap allocator.
  if (buffer && zeroCopy.pool) forEachInLockedList(zeroCopy.pool, isEntryOf, markReleased, buffer, &found, 1);
  if (found) trimIdleEntries();
  return found;
}

bool releaseIdleUrbBuffers() { return zeroCopy.pool && unmapIdleEntries(zeroCopy.pool); }

uint64_t zeroCopyMappingBytesAt(const void* address) {
  struct Find {
    uintptr_t at;
    uint64_t pages;
  } find{reinterpret_cast<uintptr_t>(address), 0};
  // Without any mapping there is nothing to walk.
  if (!address || !zeroCopy.pool || zeroCopy.mappedBytes.load() == 0) return 0;
  forEachInLockedList(
      zeroCopy.pool, nullptr,
      [](void* item, void* out) {
        Find* find = static_cast<Find*>(out);
        const MappedBuffer* entry = static_cast<MappedBuffer*>(item);
        const uintptr_t start = reinterpret_cast<uintptr_t>(entry->data);
        if (find->at >= start && find->at - start < mappingLength(entry)) {
          find->pages = mappingPages(mappingLength(entry));
        }
      },
      nullptr, &find, 0);
  return find.pages;
}

bool keepFilledUrbBuffer(uint8_t* buffer) {
  KeepQuery query{false, false};
  if (buffer && zeroCopy.pool) forEachInLockedList(zeroCopy.pool, isEntryOf, markWaiting, buffer, &query, 1);
  return !query.found || query.keep;
}

uint8_t* acquireUrbBuffer(uint32_t address, uint8_t endpoint, uint32_t size, uint32_t minSize) {
  uint8_t* mapped = acquireMappedUrbBuffer(address, endpoint, size, minSize);
  return mapped ? mapped : heapBuffer(size);
}

void releaseUrbBuffer(uint32_t, uint8_t* buffer) {
  if (!buffer) return;
  // A mapping starts on a page; the heap buffers that happen to are not
  // found in the pool.
  if (reinterpret_cast<uintptr_t>(buffer) % kPageSize == 0 && releaseMappedUrbBuffer(buffer)) return;
  free(buffer);
}

int startZeroCopyCollector() {
  char* limit = loadSysfsFile("/sys/module/usbcore/parameters", "usbfs_memory_mb", false);
  zeroCopy.share = zeroCopyShare(limit);
  zeroCopy.idleReserve = zeroCopyIdleReserve(zeroCopy.share);
  free(limit);
  zeroCopy.mappedBytes = 0;
  zeroCopy.waitingBytes = 0;
  zeroCopy.pool = createLockedList();
  if (!zeroCopy.pool) return -ENOMEM;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&zeroCopy.stopSignal, &attributes);
  pthread_condattr_destroy(&attributes);
  zeroCopy.stop = false;
  int error = pthread_create(&zeroCopy.thread, nullptr, zeroCopyCollectorThread, nullptr);
  if (error) {
    pthread_cond_destroy(&zeroCopy.stopSignal);
    destroyLockedList(zeroCopy.pool);
    zeroCopy.pool = nullptr;
    return -error;
  }
  zeroCopy.running = true;
  return 0;
}

void stopZeroCopyCollector() {
  if (!zeroCopy.running) return;
  pthread_mutex_lock(&zeroCopy.stopMutex);
  zeroCopy.stop = true;
  pthread_cond_broadcast(&zeroCopy.stopSignal);
  pthread_mutex_unlock(&zeroCopy.stopMutex);
  pthread_join(zeroCopy.thread, nullptr);
  pthread_cond_destroy(&zeroCopy.stopSignal);
  zeroCopy.running = false;
  clearLockedList(zeroCopy.pool, unmapEntry);
  destroyLockedList(zeroCopy.pool);
  zeroCopy.pool = nullptr;
}

size_t zeroCopyPoolCount() { return zeroCopy.pool ? countLockedList(zeroCopy.pool) : 0; }

size_t zeroCopyPoolInUse() {
  if (!zeroCopy.pool) return 0;
  size_t count = 0;
  forEachInLockedList(
      zeroCopy.pool, nullptr,
      [](void* item, void* out) { *static_cast<size_t*>(out) += static_cast<MappedBuffer*>(item)->inUse; },
      nullptr, &count, 0);
  return count;
}

uint64_t zeroCopyMappedBytes() { return zeroCopy.pool ? zeroCopy.mappedBytes.load() : 0; }

uint64_t zeroCopyWaitingBytes() {
  if (!zeroCopy.pool) return 0;
  uint64_t bytes = 0;
  forEachInLockedList(
      zeroCopy.pool, nullptr, [](void*, void* out) { *static_cast<uint64_t*>(out) = zeroCopy.waitingBytes; }, nullptr,
      &bytes, 1);
  return bytes;
}
