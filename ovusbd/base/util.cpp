/*
 * Text, address, file and time helpers; texts come back from malloc and the caller frees them.
 * replaceAll makes two passes, one counting matches so it can check the size for overflow and
 * allocate once, one copying; replacePlaceholder wraps it so that a missing pattern or value gives
 * a plain copy. The other functions are small wrappers over inet_ntop, opendir, access, nanosleep
 * and clock_gettime.
 */
#include "ovusbd/base/util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

char* replaceAll(const char* text, const char* pattern, const char* value) {
  if (!text || !pattern || !value) return nullptr;
  size_t patternLength = strlen(pattern);
  if (patternLength == 0) return strdup(text);
  size_t valueLength = strlen(value);

  size_t count = 0;
  // Counting resumes after each whole match, as the copy loop below does: in "aaa" the pattern
  // "aa" is found once, so both passes agree on the count.
  for (const char* at = strstr(text, pattern); at; at = strstr(at + patternLength, pattern))
    count++;
  size_t textLength = strlen(text);
  // The occurrences do not overlap, so count * patternLength <= textLength.
  if (valueLength && count > (SIZE_MAX - textLength - 1) / valueLength) return nullptr;
  // Example: text "a{x}b" (5 bytes), "{x}" found once, value "42": 5 - 3 + 2 + 1 = 5 bytes, for
  // "a42b" and its terminator.
  size_t size = textLength - count * patternLength + count * valueLength + 1;
  char* result = static_cast<char*>(malloc(size));
  if (!result) return nullptr;

  char* out = result;
  const char* rest = text;
  // Each search runs in the source text after the last match, never in result, so an inserted
  // value is never searched.
  for (const char* at = strstr(rest, pattern); at; at = strstr(rest, pattern)) {
    memcpy(out, rest, static_cast<size_t>(at - rest));
    out += at - rest;
    memcpy(out, value, valueLength);
    out += valueLength;
    rest = at + patternLength;
  }
  // Copies the tail after the last match, terminator included.
  strcpy(out, rest);
  return result;
}

char* replacePlaceholder(const char* text, const char* pattern, const char* value) {
  if (!text) return nullptr;
  if (pattern && value) return replaceAll(text, pattern, value);
  return strdup(text);
}

char* formatSocketAddress(const struct sockaddr* address, char* buffer, size_t size) {
  if (!address || !buffer || size == 0) return nullptr;
  if (address->sa_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return inet_ntop(AF_INET, &v4->sin_addr, buffer, static_cast<socklen_t>(size)) ? buffer : nullptr;
  }
  if (address->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // An IPv4-mapped address keeps its four IPv4 bytes in the last four of the sixteen, so those
    // alone are formatted as AF_INET.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
      return inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buffer, static_cast<socklen_t>(size)) ? buffer
                                                                                                   : nullptr;
    return inet_ntop(AF_INET6, &v6->sin6_addr, buffer, static_cast<socklen_t>(size)) ? buffer : nullptr;
  }
  return nullptr;
}

char* toUpperInPlace(char* text) {
  if (!text) return text;
  for (char* at = text; *at; at++)
    if (*at >= 'a' && *at <= 'z') *at = static_cast<char>(*at - 'a' + 'A');
  return text;
}

bool directoryExists(const char* path) {
  if (!path) return false;
  DIR* directory = opendir(path);
  if (!directory) return false;
  closedir(directory);
  return true;
}

bool fileExists(const char* path) {
  return path && access(path, F_OK) == 0;
}

void sleepMilliseconds(unsigned int ms) {
  // nanosleep refuses tv_nsec of a second or more, so split the duration.
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(ms / 1000);
  remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the unslept time back into remaining, so a retry after EINTR sleeps only what
  // is left; any other error ends the sleep.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

struct timespec monotonicDeadline(long ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    // For a non-negative ms both nanosecond parts are under a second, so one carry is enough: at
    // .5 s, adding 999 ms gives 1.499e9 ns, which becomes one more second and .499 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}
