// usbfs memory shared by clients, over real loopback connections on the
// simulated bus, whose usbfs refuses a URB or mapping with -ENOMEM past
// usbfs_memory_mb (16 MiB) as devio.c does. A client that binds a keyboard
// and keeps interrupt IN requests of 4, 4, 4 and 3 MiB in flight that never
// complete must not keep another client's reads of its disk from usbfs;
// its transfers go as soon as its connection ends.
#include <linux/usbdevice_fs.h>

#include <memory>
#include <string>
#include <vector>

#include "ovusbd/base/coresettings.h"
#include "ovusbd/devices/bindqueue.h"
#include "ovusbd/devices/replybuffers.h"
#include "ovusbd/server/handlers.h"
#include "ovusbd/usb/removedqueue.h"
#include "ovusbd/usb/usbfsmemory.h"
#include "ovusbd/usb/zerocopy.h"
#include "tests/ovusbd/usb/test_usb_support.h"
#include "tests/support/ovclient.h"

using namespace usbtest;

namespace {

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kKeyboard = 12;  // "1-2": never answers its interrupt IN endpoint
constexpr uint32_t kDisk = 13;      // "1-3": answers every bulk IN in full
constexpr uint32_t kOtherKeyboard = 14;  // "1-4", like the keyboard

uint8_t patternByte(size_t at) { return uint8_t(at * 31 + 7); }

class PatternSource : public simbus::UsbModel {
 public:
  simbus::UrbAnswer in(uint8_t, size_t length) override {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) data[i] = char(patternByte(i));
    return simbus::UrbAnswer{false, 0, data};
  }
};

struct Kind {
  const char* name;
  bool zeroCopy;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class UsbfsMemoryTest : public UsbFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  UsbfsMemoryTest() {
    // The test clients answer no pings; none is dropped for silence here.
    coreSettings.pingTimeout = 120;
    coreSettings.memoryBudget = 128ull * kMiB;
  }
  void SetUp() override {
    // As on kernels since 3.3: a transfer of up to 9 MiB is one URB.
    settings.bulkUrbSize = kLargeUrbSize;
    settings.enableBulkIntZeroCopy = GetParam().zeroCopy;
    settings.collectorSleepMs = 60 * 60 * 1000;
    // A transfer over its client's share is answered -12 once this passes
    // with no memory coming back.
    settings.memoryWaitMs = 500;
    UsbFixture::SetUp();
    installCoreSettings(&core);
    // Pings far apart: only the end of its connection, not a failed ping
    // to it, may make the server drop a client that closed.
    ASSERT_EQ(setConfigString("PingInterval", "60"), 0);
    fillMessageHandlerTable();
    installReplyBuffers(settings);
    ASSERT_EQ(startBindProcessing(), 1);
    for (const char* name : {"1-2", "1-3", "1-4"}) {
      bus.addDevice(device(name));
      bus.setMmapCapable(name, true);
    }
    bus.setModel("1-2", std::make_shared<simbus::UsbModel>());
    bus.setModel("1-3", std::make_shared<PatternSource>());
    bus.setModel("1-4", std::make_shared<simbus::UsbModel>());
    ASSERT_EQ(startDeviceManagerThreads(), 0);
    startDiscovery();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 3; }));
  }
  void TearDown() override {
    for (auto& client : clients) client->close();
    removeAllClients("test over");
    stopBindProcessing();
    stopUsbDiscoveryThreads();
    stopDeviceManager();
    stopDeviceManagerThreads();
    removeReplyBuffers();
    installCoreSettings(nullptr);
    UsbFixture::TearDown();
  }
  ovclient::OvClient& connectBound(const char* name, uint32_t address) {
    size_t before = connectionCount();
    int fd = connectLoopbackClient();
    EXPECT_GE(fd, 0);
    clients.push_back(std::make_unique<ovclient::OvClient>());
    ovclient::OvClient& client = *clients.back();
    client.adopt(fd);
    EXPECT_TRUE(waitUntil([before] { return connectionCount() == before + 1; }));
    ovclient::HelloReply hello;
    EXPECT_TRUE(client.hello(name, "usbfs", &hello));
    ovclient::BindResult bound;
    EXPECT_TRUE(client.bind(address, &bound));
    EXPECT_EQ(bound.result, 1) << log.text();
    return client;
  }
  static void sendInterruptIn(ovclient::OvClient& client, uint32_t address, uint32_t length, uint32_t tag) {
    ovclient::BulkRequest request;
    request.endpoint = 0x81;
    request.urbType = ovclient::kUrbTypeInterrupt;
    request.length = length;
    EXPECT_TRUE(client.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(request), address, tag));
  }
  static int32_t replyOf(ovclient::OvClient& client, uint32_t tag, ovclient::TransferReply* reply = nullptr) {
    ovclient::Message message;
    ovclient::TransferReply parsed;
    if (!client.waitTagged(kMsgBulkInterruptTransferReply, tag, &message, 20000) ||
        !ovclient::parseTransferReply(std::move(message), &parsed)) {
      return INT32_MIN;
    }
    if (reply) *reply = parsed;
    return parsed.result;
  }
  // A read of the disk: its whole length, with the device's bytes.
  void expectRead(ovclient::OvClient& reader, uint32_t length) {
    SCOPED_TRACE("a read of " + std::to_string(length) + " bytes");
    ovclient::BulkRequest request;
    request.endpoint = 0x81;
    request.length = length;
    ovclient::TransferReply reply;
    ASSERT_TRUE(reader.bulkTransfer(kDisk, request, &reply)) << log.text();
    ASSERT_EQ(reply.result, int32_t(length)) << "usbfs memory in use " << bus.usbfsMemoryUsed();
    ASSERT_EQ(reply.data.size(), length);
    size_t wrong = 0;
    for (size_t i = 0; i < length; ++i) wrong += reply.data[i] != patternByte(i);
    EXPECT_EQ(wrong, 0u);
  }
  bool noUrbsHeld() const { return bus.pendingUrbs() == 0 && bus.completedUrbs() == 0; }

  std::vector<std::unique_ptr<ovclient::OvClient>> clients;
  CoreSettings core;
};

// The keyboard's client keeps one 4 MiB request in flight and waits with
// the next (its share is half of usbfs's 16 MiB), which, with nothing of
// its own coming back, is answered -12, as is the one after it; its 3 MiB
// request then fits its share and stays in flight. The reader's 2 and 8
// MiB reads go through beside it all along. Once the keyboard's client
// closes its connection, its transfers are discarded and collected at
// once: no URB of it stays in usbfs.
TEST_P(UsbfsMemoryTest, AClientWhoseTransfersNeverCompleteLeavesTheRestToOthers) {
  ovclient::OvClient& hog = connectBound("hog", kKeyboard);
  ovclient::OvClient& reader = connectBound("reader", kDisk);
  const uint32_t lengths[] = {4 * kMiB, 4 * kMiB, 4 * kMiB, 3 * kMiB};
  for (uint32_t tag = 1; tag <= 4; ++tag) sendInterruptIn(hog, kKeyboard, lengths[tag - 1], tag);
  // Everything the hog sent is in usbfs, or waits for its turn.
  ASSERT_TRUE(waitUntil([&] { return bus.pendingUrbs() >= 1 && (usbfsMemoryWaiters() == 1 || bus.pendingUrbs() == 4); }));
  ASSERT_NO_FATAL_FAILURE(expectRead(reader, 2 * kMiB));
  ASSERT_NO_FATAL_FAILURE(expectRead(reader, 8 * kMiB));
  EXPECT_EQ(replyOf(hog, 2), -ENOMEM);
  EXPECT_EQ(replyOf(hog, 3), -ENOMEM);
  ASSERT_TRUE(waitUntil([&] { return bus.pendingUrbs() == 2; })) << bus.pendingUrbs();
  ASSERT_NO_FATAL_FAILURE(expectRead(reader, 8 * kMiB));
  EXPECT_LE(bus.usbfsMemoryPeak(), 16ull * kMiB);

  hog.close();
  EXPECT_TRUE(waitUntil([&] { return noUrbsHeld() && connectionCount() == 1; }))
      << bus.pendingUrbs() << " URBs pending, " << connectionCount() << " clients";
  EXPECT_EQ(usbfsMemoryWaiters(), 0u);
  ASSERT_NO_FATAL_FAILURE(expectRead(reader, 8 * kMiB));
}

// Two clients keep requests on keyboards in flight, one 4 and 3.9 MiB
// (nearly its share), the other 4 and 3 MiB: usbfs's 16 MiB are all but
// taken. A reader that holds nothing is within its fair part (a third), and
// gets its 2 MiB read at the expense of the client holding the most: that
// one's newest request is discarded and answered with its discard status,
// and the reader's read goes through.
TEST_P(UsbfsMemoryTest, ANewcomerTakesFromTheClientHoldingTheMost) {
  // The reader's read waits for the discarded request's memory: its URB
  // reaped and, with zero copy, its reply sent and its mapping undone.
  settings.memoryWaitMs = 20000;
  ovclient::OvClient& first = connectBound("first", kKeyboard);
  ovclient::OvClient& second = connectBound("second", kOtherKeyboard);
  ovclient::OvClient& reader = connectBound("reader", kDisk);
  const uint32_t nearlyFour = 4 * kMiB - 100 * 1024;
  sendInterruptIn(first, kKeyboard, 4 * kMiB, 1);
  sendInterruptIn(first, kKeyboard, nearlyFour, 2);
  ASSERT_TRUE(waitUntil([&] { return bus.pendingUrbs() == 2; }));
  sendInterruptIn(second, kOtherKeyboard, 4 * kMiB, 1);
  sendInterruptIn(second, kOtherKeyboard, 3 * kMiB, 2);
  ASSERT_TRUE(waitUntil([&] { return bus.pendingUrbs() == 4; }));
  ASSERT_NO_FATAL_FAILURE(expectRead(reader, 2 * kMiB));
  EXPECT_EQ(replyOf(first, 2), -ENOENT);
  EXPECT_EQ(bus.pendingUrbs(), 3u);
  EXPECT_LE(bus.usbfsMemoryPeak(), 16ull * kMiB);
}

// A transfer waiting for its client's share is work under way on the
// device: an unbind wakes it, answers it -19 and goes on, long before the
// wait would end.
TEST_P(UsbfsMemoryTest, AnUnbindEndsATransferWaitingForMemory) {
  settings.memoryWaitMs = 120000;
  settings.usbfsWaitMs = 120000;
  ovclient::OvClient& hog = connectBound("hog", kKeyboard);
  sendInterruptIn(hog, kKeyboard, 4 * kMiB, 1);
  sendInterruptIn(hog, kKeyboard, 4 * kMiB, 2);
  ASSERT_TRUE(waitUntil([&] { return bus.pendingUrbs() == 1 && usbfsMemoryWaiters() == 1; }));
  ASSERT_TRUE(hog.unbind(kKeyboard));
  ovclient::Message notice;
  EXPECT_TRUE(hog.waitFor(kMsgDeviceUnbound, &notice, 20000)) << log.text();
  EXPECT_EQ(replyOf(hog, 1), -ENOENT);
  EXPECT_EQ(replyOf(hog, 2), -ENODEV);
  EXPECT_TRUE(noUrbsHeld());
  EXPECT_EQ(usbfsMemoryWaiters(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Buffers, UsbfsMemoryTest,
                         ::testing::Values(Kind{"Plain", false}, Kind{"ZeroCopy", true}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
