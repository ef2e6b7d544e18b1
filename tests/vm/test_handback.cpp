// A held device stays with its client across configuration changes, and
// goes back to the host whole, on the real kernel: with "AutoAttachToKernel"
// on, drivers_autoprobe stays 1, so every new configuration makes the
// kernel probe usb-storage on the disk's interface at once. One boot, five
// scenarios in order, each ending with the disk back with the host:
//   1. SET_CONFIGURATION 0 then 1, and 0 then a reset-and-configure to 1,
//      while the disk is bound: usb-storage never keeps the interface, no
//      block device appears, and the client's reads go on.
//   2. SET_CONFIGURATION 0, then unbind: the host gets the disk back.
//   3. Unbind while a large read and many bulk IN requests are queued and
//      more arrive: every request is answered once, usbfs never sees a
//      request on a released interface, and the host gets the disk back
//      with its data.
//   4. The generic usb driver lets go of the free disk and takes it back
//      (binding usbip-host and unbinding it does the same), which revokes
//      the server's usbfs descriptor: a bind still claims it and reads.
//   5. The same under a binding: the client's request fails, its unbind
//      gives the disk back to the host, and a new bind reads again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/bulkonly.h"
#include "tests/support/ovclient.h"
#include "tests/vm/guest.h"
#include "tests/vm/testdisk.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testdisk::expected;
using testdisk::hex;
using testdisk::kSector;
using testdisk::writeDiskImage;

// qemu-xhci with the disk on port 3 (SuperSpeed: 2-3, address 23), reads
// and writes throttled to 1 MB/s so that a read or write of megabytes is
// still under way when the unbind comes.
constexpr uint32_t kDisk = 23;
constexpr uint8_t kIn = 0x81, kOut = 0x02;

const char kStorageHasDisk[] = "ls /sys/bus/usb/drivers/usb-storage | grep -q '^2-3:'";
const char kBlockDevice[] = "$(ls /sys/bus/usb/devices/2-3/2-3:1.0/host*/target*/*/block 2>/dev/null | head -n 1)";

class HandBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeDiskImage(guest.runDir() + "/disk.img"));
    ASSERT_TRUE(guest.boot({{OVUSB_VM_SERVER, "/usr/sbin/ovusbd"}},
                           {"-device", "qemu-xhci,id=xhci,addr=0x14,p2=15,p3=15", "-drive",
                            "if=none,id=disk,format=raw,cache=writeback,throttling.bps-read=1000000,"
                            "throttling.bps-write=1000000,file=" +
                                guest.runDir() + "/disk.img",
                            "-device", "usb-storage,bus=xhci.0,port=3,drive=disk,id=storage,serial=VMDISK01"}))
        << guest.error();
    ASSERT_EQ(vmguest::waitGuest(guest, kStorageHasDisk), 0)
        << "usb-storage never took the disk" << guest.diagnostics();
    std::string why;
    ASSERT_TRUE(vmguest::startServer(guest, "AutoAttachToKernel=1\n", &why)) << why;
    ASSERT_TRUE(client.connectTo("127.0.0.1", guest.port(), 10000));
    ovclient::HelloReply hello;
    ASSERT_TRUE(client.hello("vm-test", "handback", &hello, 10000));
  }

  void bindOk() {
    ovclient::BindResult bound;
    ASSERT_TRUE(client.bind(kDisk, &bound, 60000)) << vmguest::serverLog(guest);
    ASSERT_EQ(bound.result, 1) << vmguest::serverLog(guest);
    ASSERT_NE(guest.run(kStorageHasDisk), 0) << "usb-storage still holds the bound disk";
  }

  void unbindOk() {
    ASSERT_TRUE(client.unbind(kDisk));
    ovclient::Message notice;
    ASSERT_TRUE(client.waitFor(kMsgDeviceUnbound, &notice, 120000)) << vmguest::serverLog(guest);
    EXPECT_EQ(notice.deviceAddress, kDisk);
  }

  void setConfiguration(uint16_t value) {
    ovclient::ControlReply reply;
    ASSERT_TRUE(client.controlTransfer(kDisk, {0x00, 9, value, 0, 0}, {}, &reply, 60000)) << vmguest::serverLog(guest);
    ASSERT_EQ(reply.status, 0) << "SET_CONFIGURATION " << value << "\n" << vmguest::serverLog(guest);
  }

  // The disk is the client's: no host driver on its interface, no block
  // device, and a read through the server gives the image's sectors.
  void heldByClient(const char* after) {
    SCOPED_TRACE(after);
    std::string output;
    EXPECT_NE(guest.run(kStorageHasDisk), 0) << "usb-storage has the held disk\n" << guestState();
    EXPECT_NE(guest.run(std::string("[ -n \"") + kBlockDevice + "\" ]"), 0) << "the host made a block device\n"
                                                                             << guestState();
    bulkonly::Session disk(ovclient::bulkPipes(client, kDisk, kIn, kOut));
    ASSERT_TRUE(disk.waitReady(20)) << disk.error() << vmguest::serverLog(guest);
    Bytes data;
    ASSERT_TRUE(disk.read(4096, 8, &data)) << disk.error() << vmguest::serverLog(guest);
    EXPECT_TRUE(data == expected(4096, 8)) << "sectors differ";
  }

  // The host has the disk again and reads the image's sectors from it.
  void backWithHost(const char* after) {
    SCOPED_TRACE(after);
    std::string output;
    ASSERT_EQ(vmguest::waitGuest(guest, std::string("[ -b /dev/") + kBlockDevice + " ]", &output), 0)
        << "no block device after the unbind\n"
        << vmguest::serverLog(guest) << guestState();
    std::string read;
    guest.run(std::string("dd if=/dev/") + kBlockDevice + " bs=512 skip=4096 count=2 2>/dev/null | od -An -tx1 -v | tr -d ' \\n'",
              &read);
    EXPECT_EQ(read, hex(expected(4096, 2)));
  }

  // Stops the server and starts it again with these lines, a new client
  // connected to it once the server has found the disk again (it listens
  // before its discovery is done).
  void restartServer(const std::string& configLines) {
    ASSERT_EQ(guest.run("kill $(pidof ovusbd) && while pidof ovusbd >/dev/null; do sleep 0.1; done"), 0);
    client.close();
    std::string found;
    guest.run("grep -c 'at address 23$' /tmp/ovusbd.log", &found);
    std::string why;
    ASSERT_TRUE(vmguest::startServer(guest, configLines, &why)) << why;
    ASSERT_EQ(vmguest::waitGuest(guest, "[ $(grep -c 'at address 23$' /tmp/ovusbd.log) -gt " +
                        std::to_string(atoi(found.c_str())) + " ]"),
              0)
        << vmguest::serverLog(guest);
    ASSERT_TRUE(client.connectTo("127.0.0.1", guest.port(), 10000));
    ovclient::HelloReply hello;
    ASSERT_TRUE(client.hello("vm-test", "handback", &hello, 10000));
  }

  // The guest's TCP retransmissions and retransmission time-outs so far: a
  // notice that is late with these grown was held up on the emulated
  // network between the guest and the client, not in the server.
  std::string tcpLosses() {
    std::string out;
    guest.run("awk 'FNR%2==1{for(i=1;i<=NF;i++)h[i]=$i;next}"
              "{for(i=2;i<=NF;i++)if(h[i]==\"RetransSegs\"||h[i]==\"TCPTimeouts\")printf \"%s=%s \",h[i],$i}' "
              "/proc/net/snmp /proc/net/netstat",
              &out);
    return out.substr(0, out.find_first_of("\r\n"));
  }

  std::string guestState() {
    return vmguest::describe(guest,
                             "ls /sys/bus/usb/drivers/usb-storage; cat /sys/bus/usb/devices/2-3/bConfigurationValue; "
                             "ls /sys/bus/usb/devices/2-3/2-3:1.0; ls /sys/block; dmesg | tail -n 40");
  }

  vmguest::Guest guest;
  ovclient::OvClient client;
};

}  // namespace

TEST_F(HandBack, ConfigurationChangesAndUnbindsOfTheDisk) {
  // 1. Configuration changes while held.
  ASSERT_NO_FATAL_FAILURE(bindOk());
  ASSERT_NO_FATAL_FAILURE(setConfiguration(0));
  ASSERT_NO_FATAL_FAILURE(setConfiguration(1));
  ASSERT_NO_FATAL_FAILURE(heldByClient("SET_CONFIGURATION 0, 1"));
  ASSERT_NO_FATAL_FAILURE(setConfiguration(0));
  int32_t result = 1;
  ASSERT_TRUE(client.statusRequest(kDisk, ovclient::resetAndConfigureRequest(1, {0}), &result, 60000))
      << vmguest::serverLog(guest);
  ASSERT_EQ(result, 0) << vmguest::serverLog(guest);
  ASSERT_NO_FATAL_FAILURE(heldByClient("SET_CONFIGURATION 0, reset and configure 1"));

  // 2. Left unconfigured, then unbound.
  ASSERT_NO_FATAL_FAILURE(setConfiguration(0));
  ASSERT_NO_FATAL_FAILURE(unbindOk());
  ASSERT_NO_FATAL_FAILURE(backWithHost("unbind of the unconfigured disk"));
  EXPECT_EQ(vmguest::serverLog(guest).find("drivers_probe"), std::string::npos) << vmguest::serverLog(guest);

  // 3. Unbind under a queued read: an 8 MiB READ(10), its data asked for in
  // 64 KiB pieces, the unbind after the first piece, and more pieces sent
  // behind the unbind as a client that has not heard of it yet would.
  ASSERT_NO_FATAL_FAILURE(bindOk());
  {
    bulkonly::Session disk(ovclient::bulkPipes(client, kDisk, kIn, kOut));
    ASSERT_TRUE(disk.waitReady(20)) << disk.error();
  }
  constexpr uint32_t kPiece = 64 << 10, kPieces = 128, kBefore = 64;
  ovclient::BulkRequest cbw;
  cbw.endpoint = kOut;
  cbw.outData = bulkonly::commandBlockWrapper(0x7777, kPiece * kPieces, true, 0,
                                              bulkonly::read10(0, uint16_t(kPiece * kPieces / kSector)));
  ASSERT_TRUE(client.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(cbw), kDisk, 1000));
  ovclient::BulkRequest piece;
  piece.endpoint = kIn;
  piece.length = kPiece;
  for (uint32_t i = 0; i < kBefore; ++i) {
    ASSERT_TRUE(client.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(piece), kDisk, 2000 + i));
  }
  ovclient::Message reply;
  ASSERT_TRUE(client.waitTagged(kMsgBulkInterruptTransferReply, 1000, &reply, 60000));
  ASSERT_TRUE(client.waitTagged(kMsgBulkInterruptTransferReply, 2000, &reply, 60000));
  ovclient::TransferReply first;
  ASSERT_TRUE(ovclient::parseTransferReply(reply, &first));
  ASSERT_EQ(first.result, int32_t(kPiece));
  ASSERT_TRUE(client.unbind(kDisk));
  for (uint32_t i = kBefore; i < kPieces; ++i) {
    ASSERT_TRUE(client.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(piece), kDisk, 2000 + i));
  }
  std::map<int32_t, int> results;
  for (uint32_t i = 1; i < kPieces; ++i) {
    ASSERT_TRUE(client.waitTagged(kMsgBulkInterruptTransferReply, 2000 + i, &reply, 120000))
        << "piece " << i << " never answered\n"
        << vmguest::serverLog(guest);
    ovclient::TransferReply r;
    ASSERT_TRUE(ovclient::parseTransferReply(reply, &r));
    if (r.result > 0) {
      EXPECT_TRUE(r.data == expected(i * kPiece / kSector, kPiece / kSector)) << "piece " << i;
    }
    ++results[r.result > 0 ? 1 : r.result];
  }
  ovclient::Message notice;
  ASSERT_TRUE(client.waitFor(kMsgDeviceUnbound, &notice, 120000)) << vmguest::serverLog(guest);
  ASSERT_NO_FATAL_FAILURE(backWithHost("unbind under a queued read"));
  std::string dmesg;
  guest.run("dmesg | grep -c 'did not claim interface' || true", &dmesg);
  EXPECT_EQ(dmesg.substr(0, dmesg.find_first_of("\r\n")), "0") << "usbfs saw requests on released interfaces";
  std::string summary;
  for (const auto& [result, count] : results) {
    summary += (result == 1 ? std::string("data") : std::to_string(result)) + " x" + std::to_string(count) + " ";
  }
  RecordProperty("unbind under read", summary);
  std::printf("unbind under a queued read: %s\n", summary.c_str());

  // 4. The generic driver lets go of the free disk and takes it back.
  ASSERT_EQ(guest.run("echo 2-3 >/sys/bus/usb/drivers/usb/unbind && echo 2-3 >/sys/bus/usb/drivers/usb/bind"), 0)
      << guestState();
  ASSERT_EQ(vmguest::waitGuest(guest, kStorageHasDisk), 0)
      << "usb-storage never took the disk back\n" << guestState();
  ASSERT_NO_FATAL_FAILURE(bindOk());
  ASSERT_NO_FATAL_FAILURE(heldByClient("the generic driver let go of the free disk and took it back"));
  ASSERT_NO_FATAL_FAILURE(unbindOk());
  ASSERT_NO_FATAL_FAILURE(backWithHost("unbind after the free disk's descriptor was renewed"));

  // 5. The generic driver lets go of the held disk.
  ASSERT_NO_FATAL_FAILURE(bindOk());
  ASSERT_EQ(guest.run("echo 2-3 >/sys/bus/usb/drivers/usb/unbind"), 0) << guestState();
  ovclient::ControlReply status;
  ASSERT_TRUE(client.controlTransfer(kDisk, {0x80, 0, 0, 0, 2}, {}, &status, 60000)) << vmguest::serverLog(guest);
  EXPECT_LT(status.status, 0) << "a request reached the disk through the revoked descriptor";
  ASSERT_NO_FATAL_FAILURE(unbindOk());
  ASSERT_NO_FATAL_FAILURE(backWithHost("unbind after the generic driver let go of the held disk"));
  ASSERT_NO_FATAL_FAILURE(bindOk());
  ASSERT_NO_FATAL_FAILURE(heldByClient("the generic driver let go of the held disk and the hand-back gave it back"));
  ASSERT_NO_FATAL_FAILURE(unbindOk());
  ASSERT_NO_FATAL_FAILURE(backWithHost("unbind after the held disk's descriptor was renewed"));
  const std::string log = vmguest::serverLog(guest);
  size_t renewals = 0;
  for (size_t at = 0; (at = log.find("usbfs revoked the descriptor of device 23", at)) != std::string::npos; ++at) {
    ++renewals;
  }
  EXPECT_EQ(renewals, 2u) << log;
}

// A host driver never has an interface of the held disk, not even for a
// moment: round after round of SET_CONFIGURATION 0 then 1, and 0 then a
// reset-and-configure to 1, leave no line of usb-storage or the SCSI layer
// in the kernel's log while the client holds the disk (with
// "AutoAttachToKernel"=1 the kernel probes every new configuration's
// interfaces at once).
TEST_F(HandBack, HeldDiskReachesNoHostDriverAcrossConfigurations) {
  constexpr int kRounds = 5;
  ASSERT_NO_FATAL_FAILURE(bindOk());
  ASSERT_EQ(guest.run("dmesg -c >/dev/null"), 0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(setConfiguration(0));
    if (round % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(setConfiguration(1));
    } else {
      int32_t result = 1;
      ASSERT_TRUE(client.statusRequest(kDisk, ovclient::resetAndConfigureRequest(1, {0}), &result, 60000))
          << vmguest::serverLog(guest);
      ASSERT_EQ(result, 0) << vmguest::serverLog(guest);
    }
    std::string lines;
    guest.run("dmesg -c | grep -E 'usb-storage|Mass Storage|scsi' || true", &lines);
    EXPECT_EQ(lines, "") << "a host driver had the held disk";
  }
  ASSERT_NO_FATAL_FAILURE(heldByClient("configuration rounds"));
  ASSERT_NO_FATAL_FAILURE(unbindOk());
  ASSERT_NO_FATAL_FAILURE(backWithHost("unbind after the configuration rounds"));
}

// An unbind right behind a write (a WRITE(10) of 1 MiB, its data in 16
// pieces of 64 KiB, the status asked for, then the unbind) sends its notice
// within the README's bound, every request answered once, and the host's
// driver has the disk back with its data within a minute, so the next bind
// is quick too: with zero copy off and on, round after round. The first
// round of each leaves the write certainly cut short: half its data sent
// and done, the unbind next.
//
// The last round has the host write the disk's image slowly. qemu's
// usb-storage cancels the discarded write by waiting, its big lock held,
// until the host has written the data in flight: the whole guest, its
// network with it, stands still meanwhile, and the notice comes that much
// later (a host whose disk is slow under load does the same). The bound
// holds for the time qemu ran. On a loaded host the guest's xHCI driver
// may time out meanwhile and give the controller up, disk and all: a round
// in which qemu stood still and that happened ends the rounds.
TEST_F(HandBack, UnbindRightBehindAWriteEndsAndHandsTheDiskBack) {
  constexpr int kRounds = 3;
  constexpr uint32_t kPiece = 64 << 10, kPieces = 16, kWriteBlocks = kPiece * kPieces / kSector;
  using Clock = std::chrono::steady_clock;
  auto round = [&](const std::string& label, int index, bool cutShort, bool zeroCopy, double* stalled, bool* gone) {
    SCOPED_TRACE(label);
    const auto bindAsked = Clock::now();
    ASSERT_NO_FATAL_FAILURE(bindOk());
    const double bindSeconds = std::chrono::duration<double>(Clock::now() - bindAsked).count();
    {
      bulkonly::Session disk(ovclient::bulkPipes(client, kDisk, kIn, kOut));
      ASSERT_TRUE(disk.waitReady(20)) << disk.error() << vmguest::serverLog(guest);
    }
    // The image's own bytes: whatever part of the write lands, the disk
    // still holds the image.
    const uint32_t lba = 8192 + uint32_t(index) * kWriteBlocks;
    const Bytes data = expected(lba, kWriteBlocks);
    const uint32_t tagBase = 0x1000 * uint32_t(index + 1);
    ovclient::BulkRequest cbw;
    cbw.endpoint = kOut;
    cbw.outData = bulkonly::commandBlockWrapper(tagBase, kPiece * kPieces, false, 0, bulkonly::write10(lba, kWriteBlocks));
    ASSERT_TRUE(client.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(cbw), kDisk, tagBase));
    const uint32_t sent = cutShort ? kPieces / 2 : kPieces;
    for (uint32_t i = 0; i < sent; ++i) {
      ovclient::BulkRequest piece;
      piece.endpoint = kOut;
      piece.outData.assign(data.begin() + i * kPiece, data.begin() + (i + 1) * kPiece);
      ASSERT_TRUE(client.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(piece), kDisk,
                                    tagBase + 1 + i));
    }
    std::map<int32_t, int> results;
    uint32_t lastTag = tagBase + 1 + kPieces;
    if (cutShort) {
      lastTag = tagBase + sent;
      for (uint32_t tag = tagBase; tag <= lastTag; ++tag) {
        ovclient::Message reply;
        ASSERT_TRUE(client.waitTagged(kMsgBulkInterruptTransferReply, tag, &reply, 120000))
            << "request " << tag - tagBase << " never answered\n"
            << vmguest::serverLog(guest);
        ovclient::TransferReply r;
        ASSERT_TRUE(ovclient::parseTransferReply(reply, &r));
        ASSERT_EQ(r.result, int32_t(tag == tagBase ? bulkonly::kCbwSize : kPiece)) << "request " << tag - tagBase;
        ++results[1];
      }
    } else {
      ovclient::BulkRequest csw;
      csw.endpoint = kIn;
      csw.length = bulkonly::kCswSize;
      ASSERT_TRUE(client.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(csw), kDisk, lastTag));
    }
    const std::string lossesBefore = tcpLosses();
    vmguest::StallWatch watch(guest);
    ASSERT_TRUE(client.unbind(kDisk));
    const auto asked = Clock::now();
    ovclient::Message notice;
    ASSERT_TRUE(client.waitFor(kMsgDeviceUnbound, &notice, 180000)) << vmguest::serverLog(guest) << guestState();
    const double noticeSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
    *stalled = watch.stop();
    for (uint32_t tag = tagBase; !cutShort && tag <= lastTag; ++tag) {
      ovclient::Message reply;
      ASSERT_TRUE(client.waitTagged(kMsgBulkInterruptTransferReply, tag, &reply, 1000))
          << "request " << tag - tagBase << " never answered\n"
          << vmguest::serverLog(guest);
      ovclient::TransferReply r;
      ASSERT_TRUE(ovclient::parseTransferReply(reply, &r));
      ++results[r.result > 0 ? 1 : r.result];
    }
    std::string output;
    const auto unbound = Clock::now();
    // The guest's clock may go on while qemu stands still: the guest's xHCI
    // driver then gives up on its Stop Endpoint command, declares the
    // controller dead, and the disk is gone until the guest boots again.
    const char kControllerDied[] = "dmesg | grep -q 'HC died'";
    const int back =
        vmguest::waitGuest(guest, std::string("[ -b /dev/") + kBlockDevice + " ] || " + kControllerDied, &output);
    const double backSeconds = std::chrono::duration<double>(Clock::now() - unbound).count();
    std::string summary;
    for (const auto& [result, count] : results) {
      summary += (result == 1 ? std::string("done") : std::to_string(result)) + " x" + std::to_string(count) + " ";
    }
    const std::string lossesAfter = tcpLosses();
    std::printf("%s, %s%s: bind %.1f s, unbind notice after %.1f s (qemu stood still %.1f s of it), block device "
                "after %.1f more s; requests %s; guest TCP %s-> %s\n",
                zeroCopy ? "zero copy" : "plain", label.c_str(), cutShort ? " (write cut short)" : "", bindSeconds,
                noticeSeconds, *stalled, backSeconds, summary.c_str(), lossesBefore.c_str(), lossesAfter.c_str());
    EXPECT_LT(noticeSeconds - *stalled, 12.0)
        << "the bound the README gives; qemu stood still " << *stalled << " s; guest TCP " << lossesBefore << "-> "
        << lossesAfter << "\n"
        << vmguest::serverLog(guest);
    ASSERT_EQ(back, 0) << "no block device after the unbind\n" << vmguest::serverLog(guest) << guestState();
    if (guest.run(kControllerDied) == 0) {
      ASSERT_GT(*stalled, 0.0) << "the guest's xHCI driver gave the controller up while qemu ran\n" << guestState();
      std::printf("%s: the guest's xHCI driver gave up on the standing controller (HC died); the disk cannot come "
                  "back, the rounds end\n",
                  label.c_str());
      *gone = true;
      return;
    }
    std::string read;
    guest.run(std::string("dd if=/dev/") + kBlockDevice + " bs=512 skip=" + std::to_string(lba) +
                  " count=2 2>/dev/null | od -An -tx1 -v | tr -d ' \\n'",
              &read);
    EXPECT_EQ(read, hex(expected(lba, 2)));
  };
  double stalled = 0;
  bool gone = false;
  for (bool zeroCopy : {false, true}) {
    SCOPED_TRACE(zeroCopy ? "zero copy" : "plain buffers");
    // The client answers no pings, and a guest whose clock goes on counts
    // qemu's stall as its silence.
    ASSERT_NO_FATAL_FAILURE(restartServer(std::string("AutoAttachToKernel=1\nPingTimeout=120\nEnableBulkIntZeroCopy=") +
                                          (zeroCopy ? "1" : "0") + "\n"));
    for (int index = 0; index < kRounds && !gone; ++index) {
      ASSERT_NO_FATAL_FAILURE(round("round " + std::to_string(index), index, index == 0, zeroCopy, &stalled, &gone));
    }
    if (gone) break;
  }
  if (!gone) {
    // 128 KiB, the most qemu's disk has in flight, takes the host 16 s:
    // longer than the bound.
    ASSERT_TRUE(guest.qmpOk("block_set_io_throttle", R"({"device": "disk", "bps": 0, "bps_rd": 1000000, )"
                                                     R"("bps_wr": 8192, "iops": 0, "iops_rd": 0, "iops_wr": 0})"));
    ASSERT_NO_FATAL_FAILURE(round("the host writing slowly", kRounds, false, true, &stalled, &gone));
    EXPECT_GT(stalled, 8.0) << "qemu's cancel no longer waits for the host's write: the round shows nothing";
    ASSERT_TRUE(guest.qmpOk("block_set_io_throttle", R"({"device": "disk", "bps": 0, "bps_rd": 1000000, )"
                                                     R"("bps_wr": 1000000, "iops": 0, "iops_rd": 0, "iops_wr": 0})"));
  }
  std::string dmesg;
  guest.run("dmesg | grep -c 'did not claim interface' || true", &dmesg);
  EXPECT_EQ(dmesg.substr(0, dmesg.find_first_of("\r\n")), "0") << "usbfs saw requests on released interfaces";
}
