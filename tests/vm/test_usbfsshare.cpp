// usbfs memory shared by clients on the real kernel, which counts every
// URB in flight and every usbfs mapping of the whole guest against
// usbfs_memory_mb (16 MiB) and refuses the rest with -ENOMEM. One client
// binds the emulated keyboard and keeps interrupt IN requests of 4, 4, 4
// and 3 MiB in flight, which never complete while no key is pressed;
// another binds the usb-storage disk and reads it. With zero copy off and
// on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bulkonly.h"
#include "tests/support/ovclient.h"
#include "tests/vm/guest.h"
#include "tests/vm/testdisk.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ovclient::OvClient;
using testdisk::kSector;
using testdisk::patternByte;
using testdisk::writeDiskImage;

// qemu-xhci with the keyboard on port 2 (1-2, address 12) and the disk on
// port 3 (SuperSpeed: 2-3, address 23).
constexpr uint32_t kKeyboard = 12;
constexpr uint32_t kDisk = 23;
constexpr uint32_t kMiB = 1u << 20;

struct Kind {
  const char* name;
  const char* config;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class UsbfsShare : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeDiskImage(guest.runDir() + "/disk.img"));
    const std::vector<std::string> qemu = {
        "-device", "qemu-xhci,id=xhci,addr=0x14,p2=15,p3=15",
        "-device", "usb-kbd,bus=xhci.0,port=2,id=kbd",
        "-drive",  "if=none,id=disk,format=raw,cache=writeback,file=" + guest.runDir() + "/disk.img",
        "-device", "usb-storage,bus=xhci.0,port=3,drive=disk,id=storage,serial=VMDISK01"};
    ASSERT_TRUE(guest.boot({{vmguest::serverBinary(OVUSB_VM_SERVER), "/usr/sbin/ovusbd"}}, qemu)) << guest.error();
    std::string limit;
    ASSERT_EQ(guest.run("cat /sys/module/usbcore/parameters/usbfs_memory_mb", &limit), 0);
    ASSERT_EQ(limit.substr(0, 2), "16") << limit;
    ASSERT_EQ(vmguest::waitGuest(guest, "ls /sys/bus/usb/drivers/usb-storage | grep -q '^2-3:'"), 0)
        << "usb-storage never took the disk" << guest.diagnostics();
    // Pings a minute apart, and nobody dropped for silence: only the end of
    // its connection may make the server let go of a client that closed.
    std::string why;
    ASSERT_TRUE(vmguest::startServer(
        guest, std::string("AutoAttachToKernel=1\nPingInterval=60\nPingTimeout=300\n") + GetParam().config, &why))
        << why;
    for (OvClient* client : {&hog, &reader}) {
      ASSERT_TRUE(client->connectTo("127.0.0.1", guest.port(), 10000));
      ovclient::HelloReply hello;
      ASSERT_TRUE(client->hello("vm-test", client == &hog ? "hog" : "reader", &hello, 10000));
    }
    bindOk(hog, kKeyboard);
    bindOk(reader, kDisk);
  }

  void bindOk(OvClient& client, uint32_t address) {
    ovclient::BindResult bound;
    ASSERT_TRUE(client.bind(address, &bound, 60000)) << vmguest::serverLog(guest);
    ASSERT_EQ(bound.result, 1) << vmguest::serverLog(guest);
  }

  // READ(10) of the blocks in one data stage, compared with the image.
  void expectRead(bulkonly::Session& disk, uint32_t lba, uint32_t bytes) {
    SCOPED_TRACE("a read of " + std::to_string(bytes) + " bytes");
    Bytes data;
    ASSERT_TRUE(disk.read(lba, uint16_t(bytes / kSector), &data)) << disk.error() << "\n" << vmguest::serverLog(guest);
    ASSERT_EQ(data.size(), bytes);
    size_t wrong = 0;
    for (uint32_t i = 0; i < bytes; ++i) wrong += data[i] != patternByte(lba * kSector + i);
    EXPECT_EQ(wrong, 0u);
  }

  int32_t hogReply(uint32_t tag) {
    ovclient::Message message;
    ovclient::TransferReply reply;
    if (!hog.waitTagged(kMsgBulkInterruptTransferReply, tag, &message, 60000) ||
        !ovclient::parseTransferReply(std::move(message), &reply)) {
      return INT32_MIN;
    }
    return reply.result;
  }

  vmguest::Guest guest;
  OvClient hog, reader;
};

// The keyboard's client keeps one 4 MiB request in flight (half of usbfs's
// memory is its share) and waits with the next; with nothing of its own
// coming back the two waiting 4 MiB requests are answered -12 and its 3 MiB
// one fits. The reader's 2 and 8 MiB reads go through beside it all along.
// The keyboard's client then closes its connection: the server lets go of
// it at once (the keyboard announced free long before the next ping), and
// the reader's 8 MiB read goes through again.
TEST_P(UsbfsShare, OneClientDoesNotPinUsbfsMemory) {
  const uint32_t lengths[] = {4 * kMiB, 4 * kMiB, 4 * kMiB, 3 * kMiB};
  for (uint32_t tag = 1; tag <= 4; ++tag) {
    ovclient::BulkRequest request;
    request.endpoint = 0x81;
    request.urbType = ovclient::kUrbTypeInterrupt;
    request.length = lengths[tag - 1];
    ASSERT_TRUE(hog.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(request), kKeyboard, tag));
  }
  // Answered after the four: the server has taken them all in.
  std::vector<ovclient::DeviceAnnouncement> devices;
  ASSERT_TRUE(hog.listDevices(&devices, 1000));

  bulkonly::Session disk(ovclient::bulkPipes(reader, kDisk, 0x81, 0x02, 60000));
  ASSERT_TRUE(disk.waitReady(20)) << disk.error() << vmguest::serverLog(guest);
  ASSERT_NO_FATAL_FAILURE(expectRead(disk, 0, 2 * kMiB));
  ASSERT_NO_FATAL_FAILURE(expectRead(disk, 4096, 8 * kMiB));
  EXPECT_EQ(hogReply(2), -12) << vmguest::serverLog(guest);
  EXPECT_EQ(hogReply(3), -12);
  ASSERT_NO_FATAL_FAILURE(expectRead(disk, 8192, 8 * kMiB));

  hog.close();
  bool free = false;
  for (ovclient::Message m; !free && reader.waitFor(kMsgDeviceAnnounce, &m, 30000);) {
    ovclient::DeviceAnnouncement a;
    free = ovclient::parseDeviceAnnouncement(m, &a) && a.address == kKeyboard && a.state == 1;
  }
  ASSERT_TRUE(free) << "the keyboard's client was not let go of\n" << vmguest::serverLog(guest);
  ASSERT_NO_FATAL_FAILURE(expectRead(disk, 16384, 8 * kMiB));
}

INSTANTIATE_TEST_SUITE_P(Buffers, UsbfsShare,
                         ::testing::Values(Kind{"Plain", ""}, Kind{"ZeroCopy", "EnableBulkIntZeroCopy=1\n"}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
