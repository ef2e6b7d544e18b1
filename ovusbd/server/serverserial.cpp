/*
 * Builds the server's identity from the first of three sources that yields one. Each source
 * returns a newly allocated text or null, and makeServerSerial moves on at each null: first the
 * MAC of the first physical interface in sorted name order, then /etc/machine-id when it is 1 to
 * 36 letters and digits, then a value kept under ServerSerial in the configuration.
 */
#include "ovusbd/server/serverserial.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ovusbd/base/config.h"
#include "ovusbd/base/log.h"

namespace {

// Reads up to size-1 bytes of a small file; -errno on failure.
ssize_t readSmallFile(const char* path, char* buffer, size_t size) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  size_t used = 0;
  // Reads until end of file or until the buffer is full, always keeping one byte for the closing
  // NUL; size must be at least 1.
  while (used < size - 1) {
    ssize_t n = read(fd, buffer + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return -e;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  buffer[used] = '\0';
  return static_cast<ssize_t>(used);
}

// A usable identity: 1 to 36 letters and digits.
bool validSerial(const char* text) {
  size_t length = strlen(text);
  if (length == 0 || length > kServerSerialMax) return false;
  for (size_t i = 0; i < length; i++)
    if (!isalnum(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

void trimEnd(char* text) {
  size_t length = strlen(text);
  while (length && isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
}

char* serialFromMac() {
  DIR* dir = opendir("/sys/class/net");
  if (!dir) return nullptr;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  // Sorting makes the choice independent of readdir order: eth0 is tried before wlan0.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string base = "/sys/class/net/" + name;
    if (access((base + "/device").c_str(), F_OK) != 0) continue;  // virtual interface
    char address[64];
    if (readSmallFile((base + "/address").c_str(), address, sizeof address) <= 0) continue;
    unsigned int b[6];
    char tail;
    // Six fields are required. A trailing newline is taken by %c and gives 7, which is also
    // accepted, so the usual sysfs "aa:bb:...:ff\n" passes.
    if (sscanf(address, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
               &tail) < 6)
      continue;
    // An all-zero address is skipped and the next interface is tried.
    if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) continue;
    char* serial = nullptr;
    if (asprintf(&serial, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]) < 0)
      return nullptr;
    return serial;
  }
  return nullptr;
}

char* serialFromMachineId() {
  char id[128];
  if (readSmallFile("/etc/machine-id", id, sizeof id) <= 0) return nullptr;
  // The trailing newline of the file is removed before validation, or the text would fail the
  // letters-and-digits test.
  trimEnd(id);
  return validSerial(id) ? strdup(id) : nullptr;
}

char* serialFromConfig() {
  char* stored = getConfigString("ServerSerial", nullptr, false);
  // A stored value is reused only when valid; an invalid one is freed and replaced.
  if (stored && validSerial(stored)) return stored;
  free(stored);
  unsigned char random[16];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero return or any error other than EINTR gives up with null.
    if (n <= 0) return nullptr;
    got += static_cast<size_t>(n);
  }
  char serial[33];
  // Each byte becomes two hex digits; size 3 leaves room for snprintf's NUL. 16 bytes give 32
  // digits, with the final NUL at serial[32].
  for (size_t i = 0; i < sizeof random; i++) snprintf(serial + 2 * i, 3, "%02x", random[i]);
  // A failed save only warns: the serial is still used for this run, but the next start will make
  // a new one.
  if (setConfigString("ServerSerial", serial) < 0) logMessage(4, "Warning, cannot store ServerSerial");
  return strdup(serial);
}

}  // namespace

char* makeServerSerial() {
  if (char* serial = serialFromMac()) return serial;
  if (char* serial = serialFromMachineId()) return serial;
  return serialFromConfig();
}
