/*
 * Builds attribute paths under /sys and reads sysfs attributes into new zero-filled text through
 * usbSys. Separately, it resolves a path's symbolic links one component at a time. loadSysfsFile
 * joins the name and attribute with sysfsAttributePath, then reads with readFully.
 */
#include "ovusbd/usb/sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovusbd/base/log.h"
#include "ovusbd/base/platform.h"
#include "ovusbd/usb/usbsettings.h"
#include "ovusbd/usb/usbsys.h"

bool sysfsAttributePath(const char* sysfsName, const char* attribute, char* path, size_t size) {
  // "/sys/bus/usb/devices/1-1" gives "/sys/bus/usb/devices/1-1/uevent", "/devices/x" gives
  // "/sys/devices/x/uevent", and "bus/usb" gives "/sys/bus/usb/uevent".
  const char* format = strncmp(sysfsName, "/sys", 4) == 0 ? "%s/%s" : sysfsName[0] == '/' ? "/sys%s/%s" : "/sys/%s/%s";
  int length = snprintf(path, size, format, sysfsName, attribute);
  // False when snprintf fails or truncates.
  return length > 0 && static_cast<size_t>(length) < size;
}

ssize_t readFully(int fd, void* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    ssize_t got = usbSys->read(fd, static_cast<char*>(buffer) + total, size - total);
    // An interrupted read is retried. An error after some bytes returns the partial count, and a
    // read of 0 ends the loop.
    if (got == -EINTR) continue;
    if (got < 0) return total ? static_cast<ssize_t>(total) : got;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

char* loadSysfsFile(const char* sysfsName, const char* attribute, bool logErrors) {
  char path[4096];
  int error = -ENAMETOOLONG;
  char* text = nullptr;
  if (sysfsAttributePath(sysfsName, attribute, path, sizeof path)) {
    int fd = usbSys->open(path, O_RDONLY, 0);
    error = fd;
    if (fd >= 0) {
      // The buffer is one byte larger than the read limit and zeroed, so the text always ends in a
      // NUL. Content past kSysfsFileLimit is dropped.
      text = static_cast<char*>(calloc(kSysfsFileLimit + 1, 1));
      ssize_t got = text ? readFully(fd, text, kSysfsFileLimit) : -ENOMEM;
      usbSys->close(fd);
      if (got <= 0) {
        // An empty file counts as a failure without an errno of its own.
        error = got < 0 ? static_cast<int>(got) : -ENODATA;
        free(text);
        text = nullptr;
      }
    }
  } else {
    // When the path doesn't fit, the log names sysfsName instead of a truncated path.
    snprintf(path, sizeof path, "%s", sysfsName);
  }
  // Logging is skipped for the kPlatformQnap platform code.
  if (!text && logErrors && usbSettings().platformCode != kPlatformQnap) {
    logMessage(3, "Error %d loading device file '%s', %s", -error, path, strerror(-error));
  }
  return text;
}

int resolvePath(const char* path, char* resolved, size_t size) {
  constexpr int kMaxLinks = 40;  // as the kernel's ELOOP limit
  char pending[4096], target[4096], candidate[4096];
  // Only absolute paths are accepted, and resolved must hold at least "/".
  if (path[0] != '/' || size < 2) return -EINVAL;
  if (snprintf(pending, sizeof pending, "%s", path) >= static_cast<int>(sizeof pending)) return -ENAMETOOLONG;
  size_t done = 0;  // resolved[0..done) is the resolved prefix, "" for the root
  resolved[0] = '\0';
  int links = 0;
  size_t at = 0;
  while (pending[at] != '\0') {
    while (pending[at] == '/') ++at;
    size_t end = at;
    while (pending[end] != '\0' && pending[end] != '/') ++end;
    const size_t length = end - at;
    // Empty components and "." are skipped.
    if (length == 0 || (length == 1 && pending[at] == '.')) {
      at = end;
      continue;
    }
    // ".." drops the last component of the resolved prefix, so "/a/b" becomes "/a". At the root it
    // stays empty.
    if (length == 2 && pending[at] == '.' && pending[at + 1] == '.') {
      while (done > 0 && resolved[done - 1] != '/') --done;
      if (done > 0) --done;
      resolved[done] = '\0';
      at = end;
      continue;
    }
    // candidate is the resolved prefix plus "/" and the component, for example "/a" and "b" giving
    // "/a/b".
    int n = snprintf(candidate, sizeof candidate, "%s/%.*s", resolved, static_cast<int>(length), pending + at);
    if (n >= static_cast<int>(sizeof candidate)) return -ENAMETOOLONG;
    // usbSys->readlink returns -EINVAL for an entry that is not a link.
    ssize_t linkLength = usbSys->readlink(candidate, target, sizeof target - 1);
    if (linkLength == -EINVAL) {
      // Not a link: the component stays.
      if (static_cast<size_t>(n) >= size) return -ENAMETOOLONG;
      memcpy(resolved, candidate, static_cast<size_t>(n) + 1);
      done = static_cast<size_t>(n);
      at = end;
      continue;
    }
    // Any other error, such as a missing component, ends the resolution with that errno.
    if (linkLength < 0) return static_cast<int>(linkLength);
    // Every link followed counts, and a 41st link gives -ELOOP.
    if (++links > kMaxLinks) return -ELOOP;
    target[linkLength] = '\0';
    // The link's target takes the component's place, before the rest.
    n = snprintf(candidate, sizeof candidate, "%s%s", target, pending + end);
    if (n >= static_cast<int>(sizeof candidate)) return -ENAMETOOLONG;
    memcpy(pending, candidate, static_cast<size_t>(n) + 1);
    at = 0;
    // For pending "/a/l/c" with l linking to "x/y", pending becomes "x/y/c" and resolution
    // continues from "/a". An absolute target resets the prefix to the root.
    if (target[0] == '/') {
      done = 0;
      resolved[0] = '\0';
    }
  }
  // An empty prefix means the path resolved to the root.
  if (done == 0) snprintf(resolved, size, "/");
  return 0;
}
