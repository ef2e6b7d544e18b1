/*
 * Finds the USB devices to manage and follows hot-plug. A netlink uevent socket is read by a
 * monitor thread, which queues add and remove events for USB device names. A worker thread takes
 * those events one at a time and adds or unplugs the device's record. An enumeration of
 * /sys/bus/usb/devices covers devices already present. Both paths end in addUsbDeviceFromUevent,
 * which claims hub ports by rule, applies the ignore and allow filters, or makes the device node
 * and record. One Discovery object holds this state, together with the claimed-hub and
 * created-node lists, between startUsbDiscoveryThreads and stopUsbDiscoveryThreads.
 */
#include "ovusbd/usb/discovery.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ovusbd/base/config.h"
#include "ovusbd/base/log.h"
#include "ovusbd/usb/deviceclaim.h"
#include "ovusbd/usb/devicenodes.h"
#include "ovusbd/usb/devicerecord.h"
#include "ovusbd/usb/hubclaims.h"
#include "ovusbd/usb/parenthub.h"
#include "ovusbd/usb/sysfs.h"
#include "ovusbd/usb/uevent.h"
#include "ovusbd/usb/usbfilters.h"
#include "ovusbd/usb/usbname.h"
#include "ovusbd/usb/usbsettings.h"
#include "ovusbd/usb/usbsys.h"

namespace {

// The stop flags and counters are atomics because the monitor, the worker and ueventCounters
// callers touch them from different threads without a lock.
struct Discovery {
  LockedList* hotplugQueue;
  pthread_t monitor;
  pthread_t worker;
  int wakeFd;  // eventfd that ends the monitor's poll at once; -1 when none
  int ueventFd;  // the bound netlink socket, the monitor's to read and close
  bool monitorRunning;
  bool workerRunning;
  std::atomic<bool> ueventMonitorStop;
  std::atomic<bool> hotplugStop;
  std::atomic<unsigned long> queued, skipped, refused, handled;
};

// Null while discovery is not running. The threads read it without a lock, so the stop clears it
// only after joining them.
Discovery* discovery = nullptr;

// Owns a malloc'd string, possibly null, and frees it at scope exit, so the many early returns
// below leak nothing.
struct Text {
  char* value;
  explicit Text(char* text) : value(text) {}
  ~Text() { free(value); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  const char* get() const { return value; }
};

// Has the clearLockedList callback shape, and ignores a null item such as the worker's stop
// marker.
void freeHotplugEvent(void* item, void*) {
  HotplugEvent* event = static_cast<HotplugEvent*>(item);
  if (!event) return;
  free(event->path);
  free(event);
}

// Used at stop to unlink each device node the server made, then free its path.
void removeFileAndFree(void* item, void*) {
  char* path = static_cast<char*>(item);
  if (!path) return;
  usbSys->unlink(path);
  free(path);
}

// Copies the parsed event into a heap event the worker owns. A failed allocation or append is
// logged as out of memory, and both parts are freed.
void queueEvent(const UeventEvent& parsed) {
  HotplugEvent* event = static_cast<HotplugEvent*>(malloc(sizeof(HotplugEvent)));
  char* path = strdup(parsed.path);
  if (event && path) {
    event->path = path;
    event->add = parsed.add ? 1 : 0;
    // Counted before the worker can see it, so queued never lags handled.
    ++discovery->queued;
    if (appendToLockedList(discovery->hotplugQueue, event) == 0) return;
    --discovery->queued;
  }
  logMessage(3, "Error, out of memory queueing the uevent of %s", parsed.path);
  free(path);
  free(event);
}

// Receives every datagram waiting on the socket without blocking.
void readUevents(int fd) {
  for (;;) {
    uint8_t buffer[kUeventDatagramSize];
    // MSG_TRUNC: the result is the datagram's real length, so a cut one is
    // known as such.
    ssize_t length = usbSys->recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    // An interrupted receive is retried at once.
    if (length == -EINTR) continue;
    // EAGAIN means the socket is drained and ends this pass. Other errors are logged and also end
    // it; the monitor polls again.
    if (length < 0) {
      if (length != -EAGAIN && length != -EWOULDBLOCK) {
        logMessage(4, "Warning, error %d receiving kernel events, %s", static_cast<int>(-length),
                   strerror(static_cast<int>(-length)));
      }
      return;
    }
    // With MSG_TRUNC the length can exceed the buffer. Only the bytes actually stored are parsed,
    // while the true length is kept for the log.
    size_t received = static_cast<size_t>(length) < sizeof buffer ? static_cast<size_t>(length) : sizeof buffer;
    UeventEvent event;
    // In udevMode the datagrams are parsed in udev's format, otherwise as raw kernel uevents.
    int result = usbSettings().udevMode ? parseUdevDatagram(buffer, received, &event)
                                           : parseKernelUevent(buffer, received, &event);
    if (result < 0) {
      ++discovery->refused;
      logMessage(4, "Warning, dropping %s uevent datagram of %zd bytes",
                 result == -EMSGSIZE ? "cut or oversized" : "malformed", length);
    } else if (result == kUeventUsable && isUsbDeviceName(event.path)) {
      queueEvent(event);
    } else {
      ++discovery->skipped;
    }
  }
}

// Returns the bound netlink socket, or -1 after logging why there is none.
int openUeventSocket() {
  // usbSys calls return -errno on failure, which is why the error text uses the negated result.
  int fd = usbSys->socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    logMessage(3, "Error %d opening netlink socket for monitoring kernel events, %s", -fd, strerror(-fd));
    return -1;
  }
  struct sockaddr_nl address = {};
  address.nl_family = AF_NETLINK;
  address.nl_pid = static_cast<uint32_t>(getpid());
  // All multicast groups are subscribed.
  address.nl_groups = 0xFFFFFFFF;
  int result = usbSys->bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  if (result < 0) {
    logMessage(3, "Error %d binding netlink socket for monitoring kernel events, %s", -result, strerror(-result));
    usbSys->close(fd);
    return -1;
  }
  return fd;
}

void* ueventMonitorThread(void*) {
  // The socket is read once and owned by this thread, which closes it on leaving, whether by stop
  // or by error.
  const int fd = discovery->ueventFd;
  while (!discovery->ueventMonitorStop) {
    // The wake descriptor only makes a stop take effect at once; without it
    // the stop flag is seen within the poll's second.
    struct pollfd pollers[2] = {{fd, POLLIN, 0}, {discovery->wakeFd, POLLIN, 0}};
    // Without a wake descriptor only the socket is polled. The 1000 ms timeout bounds how long a
    // stop can go unseen.
    int ready = usbSys->poll(pollers, discovery->wakeFd >= 0 ? 2 : 1, 1000);
    if (ready == -EINTR) continue;
    // Any poll error other than EINTR ends the monitor for good; no further hot-plug events are
    // read.
    if (ready < 0) {
      logMessage(3, "Error %d polling netlink socket for kernel events, %s", -ready, strerror(-ready));
      break;
    }
    if (ready > 0 && (pollers[0].revents & POLLIN)) readUevents(fd);
  }
  usbSys->close(fd);
  return nullptr;
}

// Add events run under deviceLifecycleMutex, as enumeration does, so the slot check and the
// creation cannot interleave with another creation of the same device.
void handleHotplugEvent(const HotplugEvent* event) {
  uint32_t address = deviceAddressFromPath(event->path);
  if (!event->add) {
    // Only the record of this very sysfs name goes: another device may share
    // the address (1-1.1 and 1-11 are both 111).
    unplugDevice(address, event->path, 1);
    return;
  }
  // A repeated add for a device whose record already matches is ignored.
  pthread_mutex_lock(&deviceLifecycleMutex);
  if (deviceSlotState(address, event->path, nullptr) != kSlotSameDevice) {
    // The uevent text is re-read from sysfs rather than taken from the datagram. If the device has
    // already gone, the read fails and nothing is added.
    Text uevent(loadSysfsFile(event->path, "uevent", true));
    if (uevent.get()) addUsbDeviceFromUevent(uevent.get(), event->path, 1);
  }
  pthread_mutex_unlock(&deviceLifecycleMutex);
}

void* hotplugThread(void*) {
  // A stop raised before the worker started skips the queue entirely, and the stop frees what is
  // left.
  if (discovery->hotplugStop) return nullptr;
  for (;;) {
    HotplugEvent* event = static_cast<HotplugEvent*>(takeFromLockedList(discovery->hotplugQueue));
    // A null item ends the loop; the stop appends one to wake the worker.
    if (!event) break;
    handleHotplugEvent(event);
    freeHotplugEvent(event, nullptr);
    ++discovery->handled;
    // The stop is checked after each event, so events still queued are freed by the stop, not
    // handled.
    if (discovery->hotplugStop) break;
  }
  return nullptr;
}

// Copies each listed name, so the whole listing finishes before any device is handled under the
// lock.
int collectName(void* context, const char* name) {
  static_cast<std::vector<std::string>*>(context)->push_back(name);
  return 0;
}

// Serial number: up to 128 bytes of "serial", cut at the newline. A missing
// file is an empty serial.
void readSerial(const char* sysfsPath, char* serial, size_t size) {
  // The serial starts empty, so any failure below leaves an empty serial.
  serial[0] = '\0';
  char path[4096];
  if (!sysfsAttributePath(sysfsPath, "serial", path, sizeof path)) return;
  int fd = usbSys->open(path, O_RDONLY, 0);
  if (fd < 0) return;
  // 129 bytes hold a 128-byte read plus its terminator. A read error or empty file leaves the text
  // empty.
  char text[129] = {};
  ssize_t got = readFully(fd, text, 128);
  usbSys->close(fd);
  text[got > 0 ? got : 0] = '\0';
  text[strcspn(text, "\n")] = '\0';
  if (text[0] == '\0') logMessage(7, "Warning, Could not read device serial number %s", path);
  // snprintf cuts the text to size - 1 characters: with the caller's 128-byte buffer, a 128-byte
  // serial keeps 127.
  snprintf(serial, size, "%s", text);
}

// True means excluded. Ignored buses are checked first, then IgnoredDevices by vendor, product and
// serial. Last, a device is excluded when AllowedDevices does not allow its ids.
bool excludedByFilters(const char* sysfsPath, const char* product, const char* serial) {
  Text ignoredBuses(getConfigString("IgnoredBuses", nullptr, true));
  if (matchesIgnoredBuses(ignoredBuses.get(), sysfsPath)) return true;
  uint16_t vendorId, productId;
  parseProductValue(product, &vendorId, &productId);
  // Clients write serials into this list: it is read as written, never
  // expanded, so a client's "${NAME}" is a serial, not the daemon's
  // environment.
  Text ignoredDevices(
      getConfigList("IgnoredDevices", defaultIgnoredDevices(usbSettings().platformCode, usbSettings().serverSerial)));
  if (matchesIgnoredDevices(ignoredDevices.get(), vendorId, productId, serial)) return true;
  Text allowedDevices(getConfigString("AllowedDevices", nullptr, true));
  return !allowedByAllowedDevices(allowedDevices.get(), vendorId, productId);
}

// Creates a record and, if needed, a device node for a device not already managed.
void manageDevice(const char* ueventText, const char* sysfsPath, const char* nodePath, const char* product,
                  const char* serial) {
  uint32_t address = deviceAddressFromPath(sysfsPath);
  char holder[255] = {};
  // holder receives the sysfs path of the record that already uses the address.
  int slot = deviceSlotState(address, sysfsPath, holder);
  if (slot == kSlotSameDevice) return;
  // A different device with the same address is refused; its record is never replaced.
  if (slot == -EADDRINUSE) {
    logMessage(3, "Error, device %s has address %u, which %s already holds, not managing it", sysfsPath, address,
               holder);
    return;
  }
  // The companion hub and the Container ID let a device behind a USB 2.1
  // hub be switched on both halves and described as one device.
  char* companion = nullptr;
  uint8_t* containerId = nullptr;
  // With CoalesceCompanionHub on, findParentHub also returns the companion hub's node and the
  // Container ID. Both are owned here and freed on return.
  bool coalesce = getConfigBool("CoalesceCompanionHub", "0");
  Text hubNode(coalesce ? findParentHub(sysfsPath, &companion, &containerId) : findParentHub(sysfsPath));
  Text companionNode(companion);
  std::unique_ptr<uint8_t, decltype(&free)> containerIdBytes(containerId, free);
  int created = 0;
  Text madeNode(nullptr);
  // An existing node is used under its own name: no copy that could fail.
  const char* node = nodePath;
  struct stat status;
  // A missing node is made from the device numbers in the uevent text. created records whether the
  // server made it, so that a node made here can be removed.
  if (usbSys->stat(nodePath, &status) != 0) {
    unsigned major, minor;
    if (ueventDeviceNumbers(ueventText, &major, &minor)) {
      madeNode.value = makeDeviceNode(nodePath, major, minor, &created);
    }
    // Missing device numbers or a failed makeDeviceNode leave the device unmanaged.
    if (!madeNode.get()) {
      logMessage(3, "Error making device node at %s", sysfsPath);
      return;
    }
    node = madeNode.get();
  }
  // The record is given node, which is either the caller's nodePath or the path made above.
  int result = createManagedDevice(address, sysfsPath, product, serial, node, hubNode.get(), companionNode.get(),
                                   containerIdBytes.get(), created);
  // A node made for a device that got no record would be left behind.
  if (result < 0 && created) usbSys->unlink(node);
}

}  // namespace

// Decides what happens to one USB device described by its uevent text: it is claimed as a hub,
// excluded, or managed. hotplugged is 0 during enumeration.
void addUsbDeviceFromUevent(const char* ueventText, const char* sysfsPath, int hotplugged) {
  Text devtype(ueventValue(ueventText, "DEVTYPE"));
  // The prefix compare admits only DEVTYPE values starting with usb_device; other kinds of sysfs
  // entry return here.
  if (!devtype.get() || strncmp(devtype.get(), "usb_device", 10) != 0) return;
  Text nodePath(findNodePath(ueventText));
  if (!nodePath.get()) {
    logMessage(3, "Error determining the device path for %s. This device will be unavailable for sharing", sysfsPath);
    return;
  }
  Text product(ueventValue(ueventText, "PRODUCT"));
  Text type(ueventValue(ueventText, "TYPE"));
  // A TYPE starting with '9' is offered to the hub claim rules first; a hub a rule takes goes no
  // further.
  if (type.get() && type.get()[0] == '9' && claimHubByRule(ueventText, sysfsPath, hotplugged)) return;
  char serial[128];
  readSerial(sysfsPath, serial, sizeof serial);
  // A missing or empty TYPE skips every filter, and the device is managed.
  if (type.get() && type.get()[0] != '\0') {
    // A hub that no claim rule took is never managed.
    bool excluded = atoi(type.get()) == 9 || excludedByFilters(sysfsPath, product.get(), serial);
    if (excluded) {
      Text autoAttach(getConfigString("AutoAttachToKernel", usbSettings().autoAttachDefault, true));
      bool attach = autoAttach.get() && strcmp(autoAttach.get(), "1") == 0;
      // An excluded device is handed to the kernel only when it was hot-plugged and
      // AutoAttachToKernel is not "1". Enumeration never calls passToKernel.
      if (!attach && hotplugged) {
        uint16_t vendorId, productId;
        parseProductValue(product.get(), &vendorId, &productId);
        passToKernel(deviceAddressFromPath(sysfsPath), vendorId, productId, sysfsPath);
      }
      return;
    }
  }
  manageDevice(ueventText, sysfsPath, nodePath.get(), product.get(), serial);
}

// Enumeration is the only discovery path for devices present before the socket was bound. It can
// also run again later, and devices that already have matching records are skipped.
void enumerateUsbDevices() {
  std::vector<std::string> names;
  int result = usbSys->listDirectory("/sys/bus/usb/devices", collectName, &names);
  if (result < 0) {
    logMessage(3, "Failed to open /sys/bus/usb/devices, %d (%s)", -result, strerror(-result));
    return;
  }
  for (const std::string& name : names) {
    if (!isUsbDeviceName(name.c_str())) continue;
    std::string path = "/sys/bus/usb/devices/" + name;
    // The lock is taken per device, not for the whole pass, so hot-plug work can run between
    // devices.
    pthread_mutex_lock(&deviceLifecycleMutex);
    if (deviceSlotState(deviceAddressFromPath(path.c_str()), path.c_str(), nullptr) != kSlotSameDevice) {
      Text uevent(loadSysfsFile(path.c_str(), "uevent", true));
      if (uevent.get()) {
        addUsbDeviceFromUevent(uevent.get(), path.c_str(), 0);
      } else {
        logMessage(3, "Error loading uevent for enumeration");
      }
    }
    pthread_mutex_unlock(&deviceLifecycleMutex);
  }
}

// Returns 0 once discovery state exists, even if a thread failed to start (that is logged).
// Returns -EALREADY if it is already running, -ENODEV without deviceList, and -ENOMEM when a list
// cannot be made.
int startUsbDiscoveryThreads() {
  // A second start would overwrite the running state and its lists.
  if (discovery) return -EALREADY;
  if (!deviceList) return -ENODEV;
  discovery = new Discovery();
  discovery->hotplugQueue = createLockedList();
  claimedHubs = createLockedList();
  createdNodes = createLockedList();
  if (!discovery->hotplugQueue || !claimedHubs || !createdNodes) {
    if (discovery->hotplugQueue) destroyLockedList(discovery->hotplugQueue);
    if (claimedHubs) destroyLockedList(claimedHubs);
    if (createdNodes) destroyLockedList(createdNodes);
    claimedHubs = createdNodes = nullptr;
    delete discovery;
    discovery = nullptr;
    return -ENOMEM;
  }
  discovery->wakeFd = usbSys->eventfd(0, 0);
  // Any failure is kept as -1, which the monitor and the stop both test.
  if (discovery->wakeFd < 0) discovery->wakeFd = -1;
  // Bound before the enumeration lists the devices: a device that arrives
  // while it runs is then in the listing or in a queued event, never in
  // neither.
  discovery->ueventFd = openUeventSocket();
  if (discovery->ueventFd >= 0) {
    int error = pthread_create(&discovery->monitor, nullptr, ueventMonitorThread, nullptr);
    discovery->monitorRunning = error == 0;
    // Without the monitor, discovery runs on enumeration alone and no hot-plug events are queued.
    if (error) {
      logMessage(3, "Error %d starting the uevent monitor, %s", error, strerror(error));
      usbSys->close(discovery->ueventFd);
      discovery->ueventFd = -1;
    }
  }
  enumerateUsbDevices();
  // The worker starts after enumeration. Events queued during the pass wait and are then handled,
  // and a device already recorded is skipped by its slot check.
  int error = pthread_create(&discovery->worker, nullptr, hotplugThread, nullptr);
  discovery->workerRunning = error == 0;
  if (error) logMessage(3, "Error %d starting the hot-plug worker, %s", error, strerror(error));
  return 0;
}

// Teardown order: the monitor first, so nothing more is queued; then the worker; then the queue
// and the hub and node lists.
void stopUsbDiscoveryThreads() {
  if (!discovery) return;
  discovery->ueventMonitorStop = true;
  // The eventfd write ends the monitor's poll at once instead of waiting out its timeout.
  if (discovery->wakeFd >= 0) {
    uint64_t one = 1;
    usbSys->write(discovery->wakeFd, &one, sizeof one);
  }
  if (discovery->monitorRunning) pthread_join(discovery->monitor, nullptr);
  if (discovery->wakeFd >= 0) usbSys->close(discovery->wakeFd);
  // The worker goes before the hub lists: it may still be appending to them.
  discovery->hotplugStop = true;
  // The null item wakes a worker waiting on an empty queue.
  appendToLockedList(discovery->hotplugQueue, nullptr);
  if (discovery->workerRunning) pthread_join(discovery->worker, nullptr);
  // Events that were never handled are freed here.
  clearLockedList(discovery->hotplugQueue, freeHotplugEvent);
  destroyLockedList(discovery->hotplugQueue);
  // releaseClaimedHub runs for each claimed hub before the list is destroyed.
  clearLockedList(claimedHubs, releaseClaimedHub);
  destroyLockedList(claimedHubs);
  // Each node the server made is unlinked here.
  clearLockedList(createdNodes, removeFileAndFree);
  destroyLockedList(createdNodes);
  claimedHubs = createdNodes = nullptr;
  delete discovery;
  discovery = nullptr;
}

// A snapshot of the four counters, all zero while discovery is not running. queued minus handled
// is roughly the backlog, because queued is counted first.
UeventCounters ueventCounters() {
  if (!discovery) return UeventCounters{0, 0, 0, 0};
  return UeventCounters{discovery->queued, discovery->skipped, discovery->refused, discovery->handled};
}
