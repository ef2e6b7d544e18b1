// Transfer buffers, mapped from the device's usbfs node where the device
// allows it (the kernel then moves the data without a bounce buffer) and
// ordinary heap buffers otherwise. Mapped buffers stay in a pool and are
// reused for the same endpoint of the same device. The pool keeps to its
// share of usbfs's memory (zerocopyshare.h): a mapping that does not fit,
// or that usbfs refuses, is a plain buffer instead; idle mappings beyond a
// small reserve are unmapped when they are given back, all of them when
// memory runs short, and a collector unmaps those that stay unused.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A buffer of at least `size` bytes; never null while memory lasts (null
// only when even the heap is out). Below `minSize` (when not 0), or when the
// device cannot map, it is a zero-filled heap buffer. A mapping refused with
// EACCES turns zero copy off for the device. Takes the device list lock and
// then the pool's. The caller gives it back with releaseUrbBuffer.
uint8_t* acquireUrbBuffer(uint32_t address, uint8_t endpoint, uint32_t size, uint32_t minSize);

// Gives a buffer back: a heap buffer is freed, a mapped one returns to the
// pool (also when its device has gone; the collector unmaps it). Null is
// ignored. Only a page-aligned buffer is looked for among the mappings.
void releaseUrbBuffer(uint32_t address, uint8_t* buffer);

// For callers with a heap of their own (the transfer reply messages): only
// a mapped buffer, or null where acquireUrbBuffer would hand out a heap one
// (below `minSize`, device gone or not able to map, mapping refused). Same
// locks and EACCES rule as acquireUrbBuffer.
uint8_t* acquireMappedUrbBuffer(uint32_t address, uint8_t endpoint, uint32_t size, uint32_t minSize);

// Gives back a buffer of acquireMappedUrbBuffer. False, with nothing done,
// for any other buffer: it is found by its address among the pool's
// mappings, the memory in front of it is never read. Idle mappings past
// the reserve are unmapped, oldest first.
bool releaseMappedUrbBuffer(uint8_t* buffer);

// For the holder of a buffer whose transfer is done and whose data now
// waits to be sent on (a transfer reply on a slow link): true when it may
// keep the buffer, false when it should copy the data out and give the
// buffer back. A mapping holds usbfs memory for as long as it waits, which
// a plain transfer holds only in flight; so the mappings that wait keep to
// the idle reserve (zerocopyshare.h) together. Always true for a buffer not
// in the pool. Takes the pool's lock only.
bool keepFilledUrbBuffer(uint8_t* buffer);

// Unmaps every mapping nobody uses, for a caller whose transfer usbfs
// refused for want of memory (ENOMEM). True when any went, so that asking
// again can succeed. Takes the pool's lock only.
bool releaseIdleUrbBuffers();

// The pages of the pool's mapping that holds `address` (a transfer's data,
// anywhere in its buffer); 0 when none does, as for any heap buffer. Takes
// the pool's lock only.
uint64_t zeroCopyMappingBytesAt(const void* address);

// The collector: one pass every two collectorSleepMs; a buffer unused for
// two passes is unmapped. Started and stopped with the device layer's
// service threads; the stop unmaps every pool entry.
int startZeroCopyCollector();
void stopZeroCopyCollector();

// Mapped buffers in the pool, and those of them in use.
size_t zeroCopyPoolCount();
size_t zeroCopyPoolInUse();
// Bytes (whole pages) of every mapping in the pool, in use or not; never
// more than the share. And of those that wait to be sent on.
uint64_t zeroCopyMappedBytes();
uint64_t zeroCopyWaitingBytes();
