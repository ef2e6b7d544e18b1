// What transfer requests make the server hold counts against the share of
// the client that asked: a reply waiting for a device to fill it is charged
// when the request is read, so a tiny request for 9 MiB cannot make the
// server hold more than the client's share however many of them it sends.
#include <atomic>

#include "ovusbd/clients/connection.h"
#include "ovusbd/protocol/largebuffers.h"
#include "ovusbd/protocol/memorybudget.h"
#include "ovusbd/server/handlers.h"
#include "ovusbd/server/networkserver.h"
#include "ovusbd/usb/operationworker.h"
#include "tests/ovusbd/usb/test_usb_transfer_support.h"

using namespace usbtest;

namespace {

constexpr uint32_t kMiB = 1u << 20;

class TransferMemory : public TransferFixture {
 protected:
  TransferMemory() {
    coreSettings.pingTimeout = 120;  // nobody is dropped for silence while the test waits
    coreSettings.memoryBudget = 32 * kMiB;  // a client's share: 8 MiB
  }
  void SetUp() override {
    TransferFixture::SetUp();
    plug(std::make_shared<simbus::SilentDevice>());
    fillMessageHandlerTable();
    // About what requests cost, not who may ask: the clients hold no binding.
    for (MessageHandlerEntry& entry : messageHandlers) entry.heldDeviceOnly = false;
    emptyLargeBufferCache();
  }
  void TearDown() override {
    asker.close();
    other.close();
    removeAllClients("test over");
    TransferFixture::TearDown();
  }
  void connect(ovclient::OvClient& client) {
    int fd = connectLoopbackClient(120);
    ASSERT_GE(fd, 0);
    client.adopt(fd);
  }
  static uint64_t clientsMemory() { return memoryInUse() - memoryHeldBy(nullptr); }

  ovclient::OvClient asker, other;
};

// Bulk IN requests of 4 MiB to a device that never answers: the replies
// wait for it, charged to the client, and once they fill its share the
// client's next request waits unread. Another client is served meanwhile;
// once the transfers end (here: the endpoint is aborted, and the replies
// go to a client that has left), every byte comes back.
TEST_F(TransferMemory, RepliesWaitingForADeviceCountAgainstTheAskersShare) {
  connect(asker);
  const uint64_t share = memoryLimits().clientShare;
  ASSERT_EQ(share, 8u * kMiB);
  ovclient::BulkRequest request;
  request.endpoint = 0x81;
  request.length = 4 * kMiB;
  constexpr int kRequests = 10;
  for (uint32_t tag = 1; tag <= kRequests; tag++) {
    ASSERT_TRUE(asker.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(request), kAddress, tag));
  }
  // Two replies fit below the share; the third waits for room.
  const uint64_t reply = messageBufferBytes(4 * kMiB + 4);
  ASSERT_TRUE(waitUntil([&] { return memoryWaiters() == 1 && clientsMemory() >= 2 * reply; }, 20000))
      << memoryWaiters() << " waiting, " << clientsMemory() << " held";
  EXPECT_LE(clientsMemory(), share + reply) << "more than the share and one reply";
  EXPECT_TRUE(waitUntil([&] { return countInflightUrbs(kAddress, -1) > 0; }, 20000));

  connect(other);
  ovclient::HelloReply hello;
  EXPECT_TRUE(other.hello("other", "", &hello));
  EXPECT_LE(clientsMemory(), share + reply + 2 * kMiB);

  asker.close();
  uint16_t ids[2] = {};
  ASSERT_EQ(copyConnectionIds(ids, 2), 2u);
  // The asker is the first client.
  EXPECT_TRUE(removeClientConnection(ids[0] < ids[1] ? ids[0] : ids[1], "test"));
  abortEndpoint(kAddress, 0x81);
  EXPECT_TRUE(waitUntil([&] { return idle(); }, 20000));
  EXPECT_TRUE(waitUntil([&] { return clientsMemory() < 1 * kMiB; }, 20000)) << clientsMemory() << " bytes held";
}

// The data OUT requests carry waits with them for the device, in a copy
// of its own or a usbfs mapping, after their frames are gone: it counts
// against the asker's share as the replies of IN requests do. With a share
// of 8 MiB and requests of 4 MiB, the second request's data waits for room
// until the transfers end.
struct OutDataCase {
  const char* name;
  bool zeroCopy;
  bool iso;
};

void PrintTo(const OutDataCase& kind, std::ostream* out) { *out << kind.name; }

class OutDataMemory : public TransferMemory, public ::testing::WithParamInterface<OutDataCase> {
 protected:
  OutDataMemory() { settings.enableBulkIntZeroCopy = GetParam().zeroCopy; }
};

TEST_P(OutDataMemory, OutDataWaitingForADeviceCountsAgainstTheAskersShare) {
  const OutDataCase& kind = GetParam();
  connect(asker);
  const uint64_t share = memoryLimits().clientShare;
  ASSERT_EQ(share, 8u * kMiB);
  constexpr uint32_t kLength = 4 * kMiB;
  const uint8_t endpoint = kind.iso ? 0x03 : 0x02;
  constexpr int kRequests = 6;
  for (uint32_t tag = 1; tag <= kRequests; tag++) {
    if (kind.iso) {
      ovclient::IsoRequest request;
      request.endpoint = endpoint;
      request.packetLengths.assign(kLength / 4096, 4096);
      request.outData.assign(kLength, uint8_t(tag));
      ASSERT_TRUE(asker.sendTagged(kMsgIsoTransfer, ovclient::encodeIsoTransfer(request), kAddress, tag));
    } else {
      ovclient::BulkRequest request;
      request.endpoint = endpoint;
      request.length = kLength;
      request.outData.assign(kLength, uint8_t(tag));
      ASSERT_TRUE(asker.sendTagged(kMsgBulkInterruptTransfer, ovclient::encodeBulkTransfer(request), kAddress, tag));
    }
  }
  ASSERT_TRUE(waitUntil([&] { return countInflightUrbs(kAddress, -1) > 0; }, 20000));
  // The first request's data waits at the device, the second's frame has
  // been read: the share is full and its data waits for room.
  ASSERT_TRUE(waitUntil([&] { return memoryWaiters() == 1 && clientsMemory() >= 2 * uint64_t(kLength); }, 20000))
      << memoryWaiters() << " waiting, " << clientsMemory() << " held";
  EXPECT_LE(clientsMemory(), share + 2 * kMiB);

  connect(other);
  ovclient::HelloReply hello;
  EXPECT_TRUE(other.hello("other", "", &hello));

  asker.close();
  uint16_t ids[2] = {};
  ASSERT_EQ(copyConnectionIds(ids, 2), 2u);
  EXPECT_TRUE(removeClientConnection(ids[0] < ids[1] ? ids[0] : ids[1], "test"));
  abortEndpoint(kAddress, endpoint);
  EXPECT_TRUE(waitUntil([&] { return idle(); }, 20000));
  EXPECT_TRUE(waitUntil([&] { return clientsMemory() < 1 * kMiB; }, 20000)) << clientsMemory() << " bytes held";
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutDataMemory,
                         ::testing::Values(OutDataCase{"Bulk", false, false}, OutDataCase{"BulkZeroCopy", true, false},
                                           OutDataCase{"Iso", false, true}),
                         [](const ::testing::TestParamInfo<OutDataCase>& info) { return info.param.name; });

}  // namespace
