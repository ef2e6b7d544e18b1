// How much of usbfs's memory the zero-copy pool may hold. usbfs counts
// every mapping against one limit for the whole system,
// /sys/module/usbcore/parameters/usbfs_memory_mb (16 MiB by default; 0
// means no limit), for as long as it is mapped, and a plain transfer's
// buffer only while the transfer is in flight. Mappings past a share of
// the limit would make plain transfers fail -ENOMEM that work without zero
// copy; so the pool keeps to half of it, and of that keeps at most a
// quarter in mappings nobody uses.
#pragma once

#include <stdint.h>

// The pool's share in bytes, from the text of usbfs_memory_mb: half the
// limit; 64 MiB when it is 0 (no limit: the pool still has a bound); the
// share of the kernel's default when the text is missing or not a number
// the kernel could hold (decimal digits, at most 2^32 - 1, then at most
// white space).
uint64_t zeroCopyShare(const char* usbfsMemoryMb);

// The limit itself in bytes, read the same way: 0 when it is 0 (no limit),
// the kernel's default when the text is missing or not such a number.
uint64_t usbfsMemoryLimit(const char* usbfsMemoryMb);

// Bytes of mappings that nobody uses which the pool keeps for reuse; idle
// mappings beyond them go back to usbfs at once.
uint64_t zeroCopyIdleReserve(uint64_t share);
