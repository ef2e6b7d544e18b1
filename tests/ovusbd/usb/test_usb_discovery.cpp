// Discovery against the simulated bus: the start-up enumeration, hot-plug
// through kernel and libudev datagrams, the filters, node creation under -d,
// malformed datagrams, the address collision, and the enumeration racing the
// hot-plug worker.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <thread>
#include <vector>

#include "ovusbd/base/config.h"
#include "ovusbd/usb/uevent.h"
#include "tests/ovusbd/usb/test_usb_support.h"

using namespace usbtest;
using simbus::Format;
using simbus::SimBus;

namespace {

// Adds nothing to UsbFixture; the type gives this file's tests their own name.
class DiscoveryTest : public UsbFixture {};

// Builds a device with two interfaces of class 3, so a plug also emits interface and HID child
// events that discovery must skip.
simbus::SimDevice hid(const std::string& name, uint16_t vendor = 0x046d, uint16_t product = 0xc52b) {
  simbus::SimDevice d = device(name, vendor, product);
  d.interfaces = {simbus::SimInterface{3, 1, 2}, simbus::SimInterface{3, 1, 1}};
  return d;
}

TEST_F(DiscoveryTest, EnumerationFindsDevicesButNotHubsOrInterfaces) {
  bus.addDevice(hid("1-2"));
  bus.addDevice(simbus::hubDevice("1-1"));
  bus.addDevice(device("1-1.3", 0x0781, 0x5567));
  startDiscovery();
  EXPECT_EQ(deviceCount(), 2u);
  // An address is the digits of the sysfs name run together: "1-2" gives 12 and "1-1.3" gives 113.
  EXPECT_TRUE(hasDevice(12));
  EXPECT_TRUE(hasDevice(113));
  EXPECT_FALSE(hasDevice(11));  // a hub
  EXPECT_FALSE(hasDevice(1));   // the root hub
  EXPECT_EQ(devicePath(113), "/sys/bus/usb/devices/1-1.3");
  // The device behind the hub got its parent hub's node.
  int found = 0;
  // found is only an out-argument here; only the returned descriptor is checked, for both the
  // device behind hub 1-1 and the one on the root port.
  EXPECT_GE(getParentHubFd(113, &found), 0);
  EXPECT_GE(getParentHubFd(12, &found), 0);  // the root hub
}

TEST_F(DiscoveryTest, HotplugAddAndRemoveInKernelFormat) {
  startDiscovery();
  bus.plug(hid("1-4"), Format::Both);  // udev runs beside the kernel, as on a real system
  // Each hot-plug step drains the queue before asserting, since the worker handles datagrams on
  // its own thread.
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(deviceCount(), 1u);
  EXPECT_EQ(devicePath(14), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4");
  // Kernel mode reads only the kernel's datagrams: of sixteen (eight each),
  // one add of a usb_device is queued; interfaces, HID children and bind
  // events are not.
  UeventCounters counters = ueventCounters();
  EXPECT_EQ(counters.queued, 1u);
  // Sixteen datagrams minus the one queued add leaves 15 skipped.
  EXPECT_EQ(counters.skipped, 15u);
  bus.unplug("1-4", Format::Both);
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(deviceCount(), 0u);
  // The counters run on across the test, so the add and the remove make two.
  EXPECT_EQ(ueventCounters().queued, 2u);
  // Once the device is gone, its own node and its parent hub's must be closed.
  EXPECT_EQ(bus.openDescriptors(), 2);  // the netlink socket and the monitor's wake descriptor
}

TEST_F(DiscoveryTest, HotplugInUdevMode) {
  // With udevMode set, the monitor reads only the libudev datagrams, so the kernel-format plug of
  // 1-5 must leave no record.
  settings.udevMode = true;
  startDiscovery();
  bus.plug(device("1-5"), Format::Kernel);  // no udev running: nothing to see
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(deviceCount(), 0u);
  bus.plug(device("1-6"), Format::Udev);
  ASSERT_TRUE(drainUevents());
  EXPECT_TRUE(hasDevice(16));
  bus.unplug("1-6", Format::Udev);
  ASSERT_TRUE(drainUevents());
  EXPECT_FALSE(hasDevice(16));
}

TEST_F(DiscoveryTest, ServerSurvivesMalformedDatagrams) {
  startDiscovery();
  // Copies the characters without adding a terminator, so each entry is exactly the bytes written.
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<uint8_t> udevLiar = SimBus::udevDatagram("add", "/devices/x/1-1", "usb", "", 1);
  uint32_t farOffset = 0x7ffffff0;
  // Overwrites the four bytes at offset 16 with 0x7ffffff0, an offset far past the end of this
  // short datagram.
  memcpy(udevLiar.data() + 16, &farOffset, 4);
  // A 700-character last path component makes the add's path overlong.
  std::string longPath = "/devices/pci0000:00/0000:00:14.0/usb1/" + std::string(700, '1');
  std::vector<std::vector<uint8_t>> datagrams = {
      {},
      text(std::string(1, '\0')),
      text("add@"),
      text("add@/devices/pci0000:00/0000:00:14.0/usb1/1-7"),  // no terminator: cut
      text(std::string("remove@relative/1-7\0", 20)),
      text(std::string(4096, 'A')),
      text(std::string(100, 'A') + std::string(1, '\0')),
      SimBus::kernelDatagram("add", longPath, "usb", "", 1),
      udevLiar,
      text(std::string("libudev\0\xfe\xed", 10)),
      std::vector<uint8_t>(65536, 0xff),
  };
  // All the garbage goes in before the real plug, so finding 1-7 shows the worker is still
  // reading.
  for (const auto& datagram : datagrams) bus.sendDatagram(datagram, 1);
  // A real device after the garbage is still found.
  bus.plug(device("1-7"), Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_TRUE(hasDevice(17));
  EXPECT_GE(ueventCounters().refused, 6u);
  // 101 bytes are the 100 'A's plus the one terminator.
  EXPECT_TRUE(log.contains("LOG_WARNING Warning, dropping malformed uevent datagram of 101 bytes"));
  // 4096 bytes of 'A' with no terminator are taken as cut or oversized rather than merely
  // malformed.
  EXPECT_TRUE(log.contains("LOG_WARNING Warning, dropping cut or oversized uevent datagram of 4096 bytes"));
  EXPECT_TRUE(log.contains("LOG_WARNING Warning, dropping cut or oversized uevent datagram of 65536 bytes"));
  // Only 1-7 is counted; nothing in the garbage produced a record.
  EXPECT_EQ(deviceCount(), 1u);
}

TEST_F(DiscoveryTest, AddEventForAnInterfaceIsNeverQueued) {
  startDiscovery();
  bus.addDevice(hid("1-8"));
  // An interface's add, a HID child's add and a change on the device itself must each be left
  // unqueued.
  bus.emitUevent("add", "1-8:1.0", Format::Kernel);
  bus.emitUevent("add", "0003:046D:C52B.0001", Format::Kernel);
  bus.emitUevent("change", "1-8", Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(ueventCounters().queued, 0u);
  EXPECT_EQ(deviceCount(), 0u);
}

TEST_F(DiscoveryTest, FiltersExcludeDevices) {
  struct Case {
    const char* key;
    const char* value;
    bool managed;
  } cases[] = {
      {"IgnoredDevices", "46d/c52b", false},
      {"IgnoredDevices", "46d/c52b/ABC", false},  // the device's serial is ABC
      {"IgnoredDevices", "46d/c52b/XYZ", true},
      {"AllowedDevices", "", true},
      {"AllowedDevices", "46d", true},
      {"AllowedDevices", "781", false},
      {"IgnoredBuses", "usb1", false},
  };
  startDiscovery();
  for (const Case& c : cases) {
    // Each case sets a single key, then plugs and unplugs the same device, so every case starts
    // from no record.
    setConfigString(c.key, c.value);
    simbus::SimDevice d = hid("1-9");
    // The serial ABC lets the entries with /ABC and /XYZ tell a matching serial from a different
    // one.
    d.serial = std::string("ABC");
    bus.plug(d, Format::Kernel);
    ASSERT_TRUE(drainUevents());
    EXPECT_EQ(hasDevice(19), c.managed) << c.key << "=" << c.value;
    bus.unplug("1-9", Format::Kernel);
    ASSERT_TRUE(drainUevents());
    // Passing nullptr clears the key again, so the next case is not filtered by this one.
    setConfigString(c.key, nullptr);
  }
}

TEST_F(DiscoveryTest, PlatformDefaultIgnoresTheBoardsOwnChips) {
  settings.platformCode = 7;  // Raspberry Pi
  bus.addDevice(device("1-1", 0x0424, 0xec00));
  // The same vendor with another product stays managed, so the default entry names 424/ec00 and
  // not the whole vendor.
  bus.addDevice(device("1-2", 0x0424, 0x1234));
  startDiscovery();
  EXPECT_FALSE(hasDevice(11));
  EXPECT_TRUE(hasDevice(12));
}

TEST_F(DiscoveryTest, HubIsNeverManaged) {
  // Even with an allow list set, the hub plugged below must not be taken.
  setConfigString("AllowedDevices", "5e3");
  startDiscovery();
  bus.plug(simbus::hubDevice("1-3"), Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(deviceCount(), 0u);
}

TEST_F(DiscoveryTest, NodeIsMadeUnderTheNodeDirectoryWhenMissing) {
  // The node directory must exist on the simulated bus before discovery makes nodes in it.
  bus.addDirectory("/run/ovusbd-nodes");
  settings.deviceNodeDirectory = "/run/ovusbd-nodes";
  startDiscovery();
  simbus::SimDevice d = device("1-2");
  d.withNode = false;  // no udev made /dev/bus/usb/001/NNN
  bus.plug(d, Format::Kernel);
  ASSERT_TRUE(drainUevents());
  ASSERT_TRUE(hasDevice(12));
  // The name comes from bus 1 and device number 2, zero-padded to three digits.
  std::string node = "/run/ovusbd-nodes/bus_usb_001_002";
  simbus::NodeInfo info = bus.node(node);
  ASSERT_TRUE(info.exists);
  EXPECT_TRUE(S_ISCHR(info.mode));
  EXPECT_EQ(info.mode & 07777, 0600u);  // only the server opens it
  // For major 189, the minor is (bus − 1) × 128 + (devnum − 1): bus 1 with devnum 2 gives 1.
  EXPECT_EQ(info.rdev, makedev(189, 1));
  // Exactly one node is made, so nothing else was created on the way.
  EXPECT_EQ(bus.madeNodes(), std::vector<std::string>{node});
  bus.unplug("1-2", Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_FALSE(bus.node(node).exists);  // removed with its record
}

TEST_F(DiscoveryTest, ParentHubNodeIsMadeAndRemovedAtStop) {
  bus.addDirectory("/run/ovusbd-nodes");
  settings.deviceNodeDirectory = "/run/ovusbd-nodes";
  simbus::SimDevice hub = simbus::hubDevice("1-1");
  hub.withNode = false;
  // Device number 5 makes the hub's node bus_usb_001_005, apart from the device's own.
  hub.devnum = 5;
  bus.addDevice(hub);
  bus.addDevice(device("1-1.2"));
  startDiscovery();
  ASSERT_TRUE(hasDevice(112));
  std::string hubNode = "/run/ovusbd-nodes/bus_usb_001_005";
  EXPECT_TRUE(bus.node(hubNode).exists);
  int found = 0;
  EXPECT_GE(getParentHubFd(112, &found), 0);
  // Stopping discovery removes the hub node it made, even though the device behind the hub stays.
  stopUsbDiscoveryThreads();
  EXPECT_FALSE(bus.node(hubNode).exists);
  EXPECT_TRUE(hasDevice(112));  // discovery's end does not take devices away
}

TEST_F(DiscoveryTest, NodeDirectoryFallsBackToTheExecutablesDirectory) {
  // No node directory is set, so nodes go beside the executable at /usr/sbin.
  bus.setExePath("/usr/sbin/ovusbd");
  simbus::SimDevice d = device("1-2");
  d.withNode = false;
  bus.addDevice(d);
  startDiscovery();
  ASSERT_TRUE(hasDevice(12));
  EXPECT_TRUE(bus.node("/usr/sbin/bus_usb_001_002").exists);
}

TEST_F(DiscoveryTest, NodeThatCannotBeMadeLeavesTheDeviceUnmanaged) {
  bus.addDirectory("/run/ovusbd-nodes");
  settings.deviceNodeDirectory = "/run/ovusbd-nodes";
  // Every mknod fails with EPERM (errno 1), which is the error the first log line quotes.
  bus.failMknod(EPERM);
  simbus::SimDevice d = device("1-2");
  d.withNode = false;
  bus.addDevice(d);
  // A plain file takes the name of 1-3's node; its device number would be 189:2, minor 2 coming
  // from devnum 3.
  bus.writeFile("/run/ovusbd-nodes/bus_usb_001_003", "not a node");
  simbus::SimDevice other = device("1-3");
  other.withNode = false;
  bus.addDevice(other);
  startDiscovery();
  // Neither device is managed: 1-2 fails at mknod, and 1-3 finds the wrong file in its node's
  // place.
  EXPECT_EQ(deviceCount(), 0u);
  EXPECT_TRUE(log.contains(
      "LOG_ERR     Error 1 creating device node at /run/ovusbd-nodes/bus_usb_001_002, Operation not permitted"));
  EXPECT_TRUE(log.contains("LOG_ERR     Error making device node at /sys/bus/usb/devices/1-2"));
  // A file of the same name that is not the device's node is never opened.
  EXPECT_TRUE(log.contains("LOG_ERR     Error, /run/ovusbd-nodes/bus_usb_001_003 exists but is not the device node 189:2"));
}

TEST_F(DiscoveryTest, CollidingAddressNeverTakesOrRemovesTheWrongDevice) {
  startDiscovery();
  // "1-11" and the later "1-1.1" both give address 111; the device plugged first holds it.
  bus.plug(device("1-11", 0x1111, 0x0001), Format::Kernel);
  bus.plug(simbus::hubDevice("1-1"), Format::Kernel);
  bus.plug(device("1-1.1", 0x2222, 0x0002), Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(deviceCount(), 1u);
  EXPECT_EQ(getDeviceVendorId(111), 0x1111);
  EXPECT_TRUE(log.contains("LOG_ERR     Error, device /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.1 has address 111, "
                           "which /sys/devices/pci0000:00/0000:00:14.0/usb1/1-11 already holds, not managing it"));
  // The newcomer leaves: the holder of 111 stays.
  bus.unplug("1-1.1", Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(getDeviceVendorId(111), 0x1111);
  bus.unplug("1-11", Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(deviceCount(), 0u);
  // Now 111 is free, and the device behind the hub gets it on its next add.
  bus.plug(device("1-1.1", 0x2222, 0x0002), Format::Kernel);
  ASSERT_TRUE(drainUevents());
  EXPECT_EQ(getDeviceVendorId(111), 0x2222);
}

TEST_F(DiscoveryTest, EnumerationAndHotplugOfOneDeviceGiveOneRecord) {
  for (int round = 0; round < 20; ++round) {
    simbus::SimDevice d = device("1-2");
    // The device number is fixed, so each round makes the same node name.
    d.devnum = 2;
    bus.addDevice(d);
    std::atomic<bool> go{false};
    // While start-up enumerates, the same device's add arrives again and
    // again, and another enumeration runs beside the worker.
    std::thread events([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 5; ++i) bus.emitUevent("add", "1-2", Format::Kernel);
    });
    std::thread enumerator([&] {
      while (!go) std::this_thread::yield();
      enumerateUsbDevices();
    });
    go = true;
    receivedBefore = bus.datagramsReceived();
    ASSERT_EQ(startUsbDiscoveryThreads(), 0);
    events.join();
    enumerator.join();
    ASSERT_TRUE(drainUevents());
    EXPECT_EQ(deviceCount(), 1u);
    // The teardown of each round leaves no descriptor open, so the next round starts from scratch.
    stopUsbDiscoveryThreads();
    stopDeviceManager();
    ASSERT_EQ(createDeviceList(), 0);
    bus.removeDevice("1-2");
    EXPECT_EQ(bus.openDescriptors(), 0);
  }
  // One "Found" line per round, 20 in all, shows that no race added a second record.
  EXPECT_EQ(log.count("Found High speed device"), 20u);
}

// The bus's table, with a device plugged just after the start-up
// enumeration has listed the devices: it is in neither the listing nor, if
// the monitor's socket came later, any event.
SimBus* pluggingBus = nullptr;
// The table that was in place before the swap; listThenPlug forwards every listing to it.
const UsbSys* busCalls = nullptr;
UsbSys pluggingCalls;
// Takes the listing first and only then plugs 1-3, so the device is missing from the listing and
// its add comes after the listing is taken.
int listThenPlug(const char* path, UsbSysDirectoryVisitor visit, void* context) {
  const int result = busCalls->listDirectory(path, visit, context);
  if (pluggingBus && strcmp(path, "/sys/bus/usb/devices") == 0) {
    SimBus* bus = pluggingBus;
    // Clearing the pointer before plugging limits the injected plug to once per round.
    pluggingBus = nullptr;
    bus->plug(device("1-3", 0x3333, 0x0003), Format::Kernel);
  }
  return result;
}

TEST_F(DiscoveryTest, DeviceArrivingDuringTheEnumerationIsFound) {
  busCalls = usbSys;
  pluggingCalls = *usbSys;
  pluggingCalls.listDirectory = listThenPlug;
  // Every listing in these rounds goes through listThenPlug; the original table is put back at the
  // end.
  usbSys = &pluggingCalls;
  for (int round = 0; round < 5; ++round) {
    bus.addDevice(device("1-2"));
    // Arms the one plug of 1-3 for this round.
    pluggingBus = &bus;
    receivedBefore = bus.datagramsReceived();
    ASSERT_EQ(startUsbDiscoveryThreads(), 0);
    ASSERT_TRUE(drainUevents());
    EXPECT_TRUE(hasDevice(12));
    // Address 13 is 1-3, the device that arrived while enumeration ran.
    EXPECT_TRUE(hasDevice(13)) << "round " << round;
    stopUsbDiscoveryThreads();
    stopDeviceManager();
    ASSERT_EQ(createDeviceList(), 0);
    bus.removeDevice("1-2");
    bus.removeDevice("1-3");
  }
  usbSys = busCalls;
}

TEST_F(DiscoveryTest, MonitorFailuresLeaveTheEnumeration) {
  bus.addDevice(device("1-2"));
  // The monitor's socket cannot be opened, yet start-up still succeeds and enumeration still finds
  // 1-2.
  bus.failSocket(EPERM);
  ASSERT_EQ(startUsbDiscoveryThreads(), 0);
  EXPECT_TRUE(hasDevice(12));
  ASSERT_TRUE(waitUntil([this] {
    return log.contains("LOG_ERR     Error 1 opening netlink socket for monitoring kernel events, Operation not permitted");
  }));
  stopUsbDiscoveryThreads();
  bus.clearFailures();
  // In the second run the socket opens but bind fails with EADDRINUSE (errno 98).
  bus.failBind(EADDRINUSE);
  ASSERT_EQ(startUsbDiscoveryThreads(), 0);
  ASSERT_TRUE(waitUntil([this] {
    return log.contains("LOG_ERR     Error 98 binding netlink socket for monitoring kernel events, Address already in use");
  }));
  stopUsbDiscoveryThreads();
  // The device's node, its parent hub's and its reaper's wake-up eventfd,
  // which the reaper opens on its own thread.
  EXPECT_TRUE(waitUntil([this] { return bus.openDescriptors() == 3; })) << bus.openDescriptors();
}

TEST_F(DiscoveryTest, EnumerationFailuresAreLogged) {
  bus.addDevice(device("1-2"));
  // Reading the device's uevent fails with EACCES (errno 13), which should log both the file error
  // and the enumeration error.
  bus.failOpen("/sys/bus/usb/devices/1-2/uevent", EACCES);
  enumerateUsbDevices();
  EXPECT_TRUE(log.contains("LOG_ERR     Error 13 loading device file '/sys/bus/usb/devices/1-2/uevent', Permission denied"));
  EXPECT_TRUE(log.contains("LOG_ERR     Error loading uevent for enumeration"));
  // Now the listing itself fails with ENOENT, so enumeration stops before it reaches any device.
  bus.failOpen("/sys/bus/usb/devices", ENOENT);
  enumerateUsbDevices();
  EXPECT_TRUE(log.contains("LOG_ERR     Failed to open /sys/bus/usb/devices, 2 (No such file or directory)"));
  EXPECT_EQ(deviceCount(), 0u);
}

TEST_F(DiscoveryTest, DeviceWithoutNodeNameIsUnavailable) {
  bus.addDevice(device("1-2"));
  std::string uevent = bus.fileContent("/sys/bus/usb/devices/1-2/uevent");
  // Erases the line from "DEVNAME=" through its newline, leaving the device's uevent without a
  // node name.
  uevent.erase(uevent.find("DEVNAME="), uevent.find('\n', uevent.find("DEVNAME=")) - uevent.find("DEVNAME=") + 1);
  bus.setAttribute("1-2", "uevent", uevent);
  enumerateUsbDevices();
  // With no DEVICE and no DEVNAME, no node path can be formed, so the device is never recorded.
  EXPECT_TRUE(log.contains("LOG_WARNING Finding device path, neither DEVICE nor DEVNAME are available"));
  EXPECT_TRUE(log.contains("LOG_ERR     Error determining the device path for /sys/bus/usb/devices/1-2. This device "
                           "will be unavailable for sharing"));
  EXPECT_EQ(deviceCount(), 0u);
}

}  // namespace
