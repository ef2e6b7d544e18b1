/*
 * Finds the usbfs node of a device's parent hub: it scans /sys/bus/usb/devices for the directory
 * that holds an entry named after the device's last path component, and checks through its uevent
 * that it is a hub. When the node is missing, it makes the node and records it in createdNodes.
 * For a hub whose sysfs version is exactly 2.10 it also looks up the companion hub. For versions
 * above 2.9 it reads the BOS descriptor in two passes, first the header and then the full length,
 * to copy out a Container ID. releaseClaimedHub is the destructor for claimedHubs items.
 */
#include "ovusbd/usb/parenthub.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ovusbd/base/log.h"
#include "ovusbd/usb/bosparse.h"
#include "ovusbd/usb/devicenodes.h"
#include "ovusbd/usb/hubports.h"
#include "ovusbd/usb/sysfs.h"
#include "ovusbd/usb/uevent.h"
#include "ovusbd/usb/usbname.h"
#include "ovusbd/usb/usbsys.h"

// Both stay null until discovery creates them; hubNodeFromUevent skips recording made nodes while
// createdNodes is null.
LockedList* claimedHubs = nullptr;
LockedList* createdNodes = nullptr;

namespace {

// listDirectory callback that copies each entry name into the std::vector passed as context.
int collectName(void* context, const char* name) {
  static_cast<std::vector<std::string>*>(context)->push_back(name);
  return 0;
}

// The uevent TYPE value starts with the device class, and a leading '9' is taken as the hub class.
// A missing TYPE counts as not a hub. The value is a new text and is freed here.
bool isHubUevent(const char* uevent) {
  char* type = ueventValue(uevent, "TYPE");
  bool hub = type && type[0] == '9';
  free(type);
  return hub;
}

// The hub's sysfs "version" (" 2.10\n") as decimal major and minor.
bool readHubVersion(const std::string& hubPath, unsigned long* major, unsigned long* minor) {
  // logErrors is false, so a missing version file fails without a log.
  char* text = loadSysfsFile(hubPath.c_str(), "version", false);
  if (!text) return false;
  char* end = nullptr;
  *major = strtoul(text, &end, 10);
  // Parsing fails when no digits come before the dot, there is no dot, or no digits follow it.
  bool parsed = end != text && *end == '.';
  if (parsed) {
    const char* start = end + 1;
    *minor = strtoul(start, &end, 10);
    parsed = end != start;
  }
  free(text);
  return parsed;
}

// Node of the companion hub of hubName when that directory is a hub.
char* findCompanionHub(const std::string& hubName) {
  char companion[256];
  // When companionHubName gives no name, no companion is looked up.
  if (!companionHubName(hubName.c_str(), companion, sizeof companion)) return nullptr;
  std::string path = std::string("/sys/bus/usb/devices/") + companion;
  char* uevent = loadSysfsFile(path.c_str(), "uevent", false);
  if (!uevent) return nullptr;
  // A companion directory that is not a hub gives null, as does one whose node can't be found or
  // made.
  char* node = isHubUevent(uevent) ? hubNodeFromUevent(uevent) : nullptr;
  free(uevent);
  return node;
}

// GET_DESCRIPTOR(BOS): the standard request to the hub itself.
int readBos(int fd, uint8_t* buffer, uint16_t length) {
  // Returns the byte count read or a negative errno, which the callers test with got < 0.
  return hubControl(fd, 0x80, 6, 0x0F00, 0, length, buffer, kBosQueryTimeoutMs);
}

// The Container ID from the hub's BOS: a new 16-byte buffer or null.
uint8_t* queryContainerId(const char* node) {
  // usbSys->open reports failure as a negative errno; the log prints it as a positive number.
  int fd = usbSys->open(node, O_WRONLY, 0);
  if (fd < 0) {
    logMessage(4, "Error %d, opening 2.1 hub for container id query, %s", -fd, strerror(-fd));
    return nullptr;
  }
  uint8_t* containerId = nullptr;
  // The first read asks only for the header, to learn wTotalLength and the capability count.
  uint8_t header[kBosHeaderSize] = {};
  int got = readBos(fd, header, sizeof header);
  if (got < 0) {
    logMessage(4, "Error %d, querying 2.1 hub initial BOS descriptor, %s", -got, strerror(-got));
  } else if (bosCapabilityCount(header, static_cast<size_t>(got)) < 0) {
    logMessage(4, "Error, malformed BOS descriptor from 2.1 hub %s", node);
  } else if (header[4] != 0) {
    uint16_t total = static_cast<uint16_t>(bosTotalLength(header, sizeof header));
    uint8_t* bos = static_cast<uint8_t*>(calloc(1, total));
    // A failed calloc is reported through the same log line as a failed read, with ENOMEM.
    got = bos ? readBos(fd, bos, total) : -ENOMEM;
    if (got < 0) {
      logMessage(4, "Error %d, querying 2.1 hub full BOS descriptor, %s", -got, strerror(-got));
    } else {
      uint8_t found[kContainerIdSize];
      // Only the bytes actually returned are searched, capped at total, so a short reply is never
      // read past its end.
      int result = findBosContainerId(bos, static_cast<size_t>(got) < total ? static_cast<size_t>(got) : total, found);
      if (result < 0) logMessage(4, "Error, malformed BOS descriptor from 2.1 hub %s", node);
      // A result of 1 means a Container ID was found; 0 means the BOS has none, and nothing is
      // logged.
      if (result == 1) {
        containerId = static_cast<uint8_t*>(malloc(kContainerIdSize));
        if (containerId) memcpy(containerId, found, kContainerIdSize);
      }
    }
    free(bos);
  }
  // Reached on every path once the open succeeded, so the descriptor is always closed.
  usbSys->close(fd);
  return containerId;
}

}  // namespace

// Closing the descriptor releases every port claimed on that hub; a null item is ignored.
void releaseClaimedHub(void* item, void*) {
  ClaimedHub* hub = static_cast<ClaimedHub*>(item);
  if (!hub) return;
  usbSys->close(hub->fd);
  logMessage(6, "Releasing all claimed ports on hub %s", hub->name);
  free(hub);
}

char* hubNodeFromUevent(const char* ueventText) {
  char* node = findNodePath(ueventText);
  if (!node) {
    logMessage(3, "Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
    return nullptr;
  }
  struct stat status;
  // An existing node is returned as is. Otherwise the uevent's major and minor numbers are used to
  // make it, and error stays -EINVAL when those numbers are missing.
  if (usbSys->stat(node, &status) == 0) return node;
  unsigned major, minor;
  int created = 0;
  int error = -EINVAL;
  char* made = nullptr;
  if (ueventDeviceNumbers(ueventText, &major, &minor)) made = makeDeviceNode(node, major, minor, &created, &error);
  if (!made) {
    logMessage(4, "Warning, some features may not be available, error %d making parent hub node at %s, %s", -error,
               node, strerror(-error));
    free(node);
    return nullptr;
  }
  free(node);
  // Only a node this call created is recorded, as its own copy. If the copy or the append fails,
  // the node is simply not remembered.
  if (created && createdNodes) {
    char* copy = strdup(made);
    if (copy && appendToLockedList(createdNodes, copy) < 0) free(copy);
  }
  return made;
}

char* findParentHub(const char* sysfsPath, char** companionOut, uint8_t** containerIdOut) {
  // Cleared first, so every early return leaves the outputs null.
  if (companionOut) *companionOut = nullptr;
  if (containerIdOut) *containerIdOut = nullptr;
  const char* component = lastPathComponent(sysfsPath);
  std::vector<std::string> names;
  int result = usbSys->listDirectory("/sys/bus/usb/devices", collectName, &names);
  // A listing failure is logged, but the scan still runs over whatever names were collected.
  if (result < 0) logMessage(3, "Failed to open /sys/bus/usb/devices, %d (%s)", -result, strerror(-result));
  const std::string* parent = nullptr;
  // The parent is the first device directory that contains the device's component, for example
  // "1-1.2" found inside "1-1".
  for (const std::string& name : names) {
    if (!isUsbDeviceName(name.c_str())) continue;
    std::string candidate = "/sys/bus/usb/devices/" + name + "/" + component;
    struct stat status;
    if (usbSys->stat(candidate.c_str(), &status) == 0) {
      // The pointer into names stays valid because the vector is not changed after the listing.
      parent = &name;
      break;
    }
  }
  if (!parent) {
    logMessage(3, "Failed to determine path to parent hub for device %s", sysfsPath);
    return nullptr;
  }
  std::string hubPath = "/sys/bus/usb/devices/" + *parent;
  char* uevent = loadSysfsFile(hubPath.c_str(), "uevent", true);
  if (!uevent) {
    logMessage(3, "Error loading uevent from parent hub calculated to be at %s from device path %s", hubPath.c_str(),
               sysfsPath);
    return nullptr;
  }
  if (!isHubUevent(uevent)) {
    logMessage(3, "Error, parent of %s is not a hub", sysfsPath);
    free(uevent);
    return nullptr;
  }
  char* node = hubNodeFromUevent(uevent);
  free(uevent);
  // Without either output pointer, the version is never read and no BOS query is made.
  if (!node || (!companionOut && !containerIdOut)) return node;
  unsigned long major = 0, minor = 0;
  // If the version can't be parsed, the node is still returned and both outputs stay null.
  if (!readHubVersion(hubPath, &major, &minor)) return node;
  if (companionOut && major == 2 && minor == 10) *companionOut = findCompanionHub(*parent);
  // " 3.00" gives major 3, so it gets a Container ID query but no companion. " 2.10" gets both.
  if (containerIdOut && (major > 2 || (major == 2 && minor > 9))) *containerIdOut = queryContainerId(node);
  return node;
}
