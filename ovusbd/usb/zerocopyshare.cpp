/*
 * Turns the text of usbfs_memory_mb into the usbfs limit, the pool's share and the idle reserve.
 * For example, "256" gives a 256 MiB limit, a 128 MiB share and a 32 MiB reserve, and "0" gives a
 * 64 MiB share.
 */
#include "ovusbd/usb/zerocopyshare.h"

#include <ctype.h>

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kDefaultLimitMb = 16;
constexpr uint64_t kNoLimitShare = 64 * kMiB;

// usbfs_memory_mb as the kernel holds it (an unsigned int); -1 when the
// text is not such a number.
int64_t parseLimitMb(const char* text) {
  // A leading sign or space fails here. A trailing newline, as sysfs text ends, passes the loop
  // below.
  if (text == nullptr || !isdigit(static_cast<unsigned char>(*text))) return -1;
  uint64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
    value = value * 10 + uint64_t(*text - '0');
    // Checked after every digit, so "4294967296" is rejected before any overflow and the default
    // applies.
    if (value > UINT32_MAX) return -1;
  }
  for (; *text != '\0'; ++text) {
    if (!isspace(static_cast<unsigned char>(*text))) return -1;
  }
  return int64_t(value);
}

}  // namespace

uint64_t usbfsMemoryLimit(const char* usbfsMemoryMb) {
  int64_t limit = parseLimitMb(usbfsMemoryMb);
  if (limit < 0) limit = kDefaultLimitMb;
  return uint64_t(limit) * kMiB;
}

uint64_t zeroCopyShare(const char* usbfsMemoryMb) {
  const uint64_t limit = usbfsMemoryLimit(usbfsMemoryMb);
  return limit == 0 ? kNoLimitShare : limit / 2;
}

uint64_t zeroCopyIdleReserve(uint64_t share) { return share / 4; }
