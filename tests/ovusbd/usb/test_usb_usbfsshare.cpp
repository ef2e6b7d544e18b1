// The share of usbfs memory as a table: a ledger of transfers in flight, a
// claim, and the verdict with the transfers it cancels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovusbd/usb/usbfsshare.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kLimit = 16 * kMiB;
constexpr uint64_t kRecords = 2048;  // a transfer's records, as a round figure

struct Held {
  uint16_t client;
  uint64_t data;
  bool mapped;  // its data in a mapping of `mappedBytes` pages
  bool cancelled;
};

UsbfsClaim claimOf(uint16_t client, uint64_t data, bool mapped = false) {
  const uint64_t pages = (data + 16 + 4095) / 4096 * 4096;
  return UsbfsClaim{client, 11, data + kRecords, mapped ? kRecords : data + kRecords, mapped ? pages : 0};
}

struct Case {
  const char* what;
  std::vector<Held> held;  // ids 1, 2, ... in this order
  UsbfsClaim claim;
  uint64_t pool;  // every mapping of the pool, the claim's own included
  bool mayCancel;
  UsbfsVerdict verdict;
  std::vector<uint64_t> cancelled;  // ids, in the order cancelled
  uint64_t limit = kLimit;
};

const UsbfsVerdict kTake = UsbfsVerdict::Take;
const UsbfsVerdict kFromLargest = UsbfsVerdict::TakeFromLargest;
const UsbfsVerdict kWait = UsbfsVerdict::Wait;
const UsbfsVerdict kNever = UsbfsVerdict::NeverFits;

// Client 1 is the one that keeps interrupt IN requests of 4, 4, 4 and 3 MiB
// in flight; client 2 reads a disk; client 3 comes last.
const Case kCases[] = {
    {"room, within the share", {}, claimOf(2, 2 * kMiB), 0, true, kTake, {}},
    {"room, past the share of a client holding some", {{1, 4 * kMiB, false, false}}, claimOf(1, 4 * kMiB), 0, true,
     kWait, {}},
    {"room, one transfer past the share of a client holding none", {{1, 4 * kMiB, false, false}},
     claimOf(2, 8 * kMiB), 0, true, kTake, {}},
    {"room, up to the share exactly",
     {{1, 4 * kMiB - kRecords, false, false}},
     claimOf(1, 4 * kMiB - kRecords), 0, true, kTake, {}},
    {"room, a byte past the share",
     {{1, 4 * kMiB - kRecords, false, false}},
     claimOf(1, 4 * kMiB - kRecords + 1), 0, true, kWait, {}},
    {"no room for one transfer past the fair part",
     {{1, 4 * kMiB, false, false}, {3, 4 * kMiB, false, false}, {4, 3 * kMiB, false, false}},
     claimOf(2, 8 * kMiB), 0, true, kWait, {}},
    // Held without a share, as before it: the limit reached by one client.
    {"full, a newcomer takes from the largest, newest first",
     {{1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 3 * kMiB, false, false}},
     claimOf(2, 2 * kMiB), 0, true, kFromLargest, {4}},
    {"full, cancelled until enough comes back",
     {{1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 3 * kMiB, false, false}},
     claimOf(2, 5 * kMiB), 0, true, kFromLargest, {4, 3}},
    {"full, a cancelled transfer is not taken twice",
     {{1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 3 * kMiB, false, true},
      {2, 2 * kMiB, false, false}},
     claimOf(3, 2 * kMiB), 0, true, kFromLargest, {3}},
    {"full, taking from the largest not allowed",
     {{1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 4 * kMiB, false, false},
      {1, 3 * kMiB, false, false}},
     claimOf(2, 2 * kMiB), 0, false, kWait, {}},
    {"full, past the claimant's fair part", {{1, 8 * kMiB, false, false}}, claimOf(2, 9 * kMiB), 0, true, kWait, {}},
    {"full of the pool's mappings, the largest at its fair part",
     {{1, 8 * kMiB - kRecords, false, false}},
     claimOf(2, 2 * kMiB), 7 * kMiB, true, kWait, {}},
    {"a mapped transfer's data counted once", {{1, 4 * kMiB, false, false}}, claimOf(2, 4 * kMiB, true),
     8 * kMiB, true, kTake, {}},
    {"mapped transfers count against their client's share",
     {{1, 4 * kMiB, true, false}},
     claimOf(1, 4 * kMiB), 4 * kMiB + 4096, true, kWait, {}},
    {"more than the whole limit", {}, claimOf(2, 16 * kMiB), 0, true, kNever, {}},
    {"the whole limit exactly, alone", {}, claimOf(2, 16 * kMiB - kRecords), 0, true, kTake, {}},
    {"no limit", {{1, 64 * kMiB, false, false}}, claimOf(1, 64 * kMiB), 0, true, kTake, {}, 0},
};

std::string ids(const std::vector<UsbfsCharge>& charges) {
  std::string text;
  for (const UsbfsCharge& charge : charges) text += std::to_string(charge.id) + " ";
  return text;
}

std::string ids(const std::vector<uint64_t>& list) {
  std::string text;
  for (uint64_t id : list) text += std::to_string(id) + " ";
  return text;
}

UsbfsLedger* ledgerOf(const Case& c) {
  auto* ledger = new UsbfsLedger();
  ledger->limit = c.limit;
  for (const Held& held : c.held) {
    ledger->charges.push_back(UsbfsCharge{claimOf(held.client, held.data, held.mapped), ++ledger->lastId, held.cancelled});
  }
  return ledger;
}

TEST(UsbfsShare, Verdicts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UsbfsLedger* ledger = ledgerOf(c);
    const size_t before = ledger->charges.size();
    UsbfsDecision decision = admitUsbfsClaim(ledger, c.claim, c.pool, c.mayCancel);
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(ids(decision.cancel), ids(c.cancelled));
    const bool admitted = c.verdict == kTake || c.verdict == kFromLargest;
    EXPECT_EQ(ledger->charges.size(), before + (admitted ? 1 : 0));
    EXPECT_EQ(decision.id, admitted ? before + 1 : 0u);
    for (uint64_t id : c.cancelled) EXPECT_TRUE(ledger->charges.at(id - 1).cancelled) << id;
    delete ledger;
  }
}

// The rule's outcome for the clients of the issue: the one whose requests
// never complete keeps one in flight and waits with the next; the reader's
// 2 and 8 MiB go ahead beside it.
TEST(UsbfsShare, AClientThatNeverCompletesKeepsToItsShare) {
  UsbfsLedger ledger;
  ledger.limit = kLimit;
  std::vector<UsbfsVerdict> hog;
  for (uint64_t data : {4 * kMiB, 4 * kMiB, 4 * kMiB, 3 * kMiB}) {
    hog.push_back(admitUsbfsClaim(&ledger, claimOf(1, data), 0, true).verdict);
  }
  EXPECT_EQ(hog, (std::vector<UsbfsVerdict>{kTake, kWait, kWait, kTake}));
  UsbfsDecision small = admitUsbfsClaim(&ledger, claimOf(2, 2 * kMiB), 0, true);
  EXPECT_EQ(small.verdict, kTake);
  EXPECT_TRUE(releaseUsbfsCharge(&ledger, small.id));
  UsbfsDecision large = admitUsbfsClaim(&ledger, claimOf(2, 8 * kMiB), 0, true);
  EXPECT_EQ(large.verdict, kTake);
  EXPECT_TRUE(large.cancel.empty());
  EXPECT_LE(usbfsKernelBytes(&ledger), kLimit);
  EXPECT_FALSE(releaseUsbfsCharge(&ledger, small.id)) << "released twice";
}

// A client whose connection ended: everything it holds is to be cancelled,
// newest first, and it gets nothing more until it is forgotten; its
// charges count as used until released.
TEST(UsbfsShare, EndedClient) {
  UsbfsLedger ledger;
  ledger.limit = kLimit;
  const uint64_t first = admitUsbfsClaim(&ledger, claimOf(1, 1 * kMiB), 0, true).id;
  const uint64_t second = admitUsbfsClaim(&ledger, claimOf(1, 2 * kMiB), 0, true).id;
  admitUsbfsClaim(&ledger, claimOf(2, 1 * kMiB), 0, true);
  std::vector<UsbfsCharge> cancelled = endLedgerClient(&ledger, 1);
  EXPECT_EQ(ids(cancelled), ids(std::vector<uint64_t>{second, first}));
  EXPECT_EQ(usbfsClientBytes(&ledger, 1), 0u);
  EXPECT_EQ(usbfsKernelBytes(&ledger), 4 * kMiB + 3 * kRecords);
  EXPECT_EQ(admitUsbfsClaim(&ledger, claimOf(1, 1), 0, true).verdict, UsbfsVerdict::ClientEnded);
  EXPECT_TRUE(endLedgerClient(&ledger, 1).empty());
  EXPECT_EQ(admitUsbfsClaim(&ledger, claimOf(2, 1), 0, true).verdict, kTake) << "only that client";
  forgetLedgerClient(&ledger, 1);
  EXPECT_EQ(admitUsbfsClaim(&ledger, claimOf(1, 1), 0, true).verdict, kTake);
  EXPECT_TRUE(releaseUsbfsCharge(&ledger, first));
  EXPECT_TRUE(releaseUsbfsCharge(&ledger, second));
  EXPECT_EQ(usbfsKernelBytes(&ledger), 1 * kMiB + 2 + 3 * kRecords);
}

// What usbfs holds for a transfer beside its data: a record per URB, one
// per isochronous packet, and a scatterlist entry per 16 KiB of a plain
// buffer.
TEST(UsbfsShare, RecordBytes) {
  struct Row {
    uint64_t data;
    uint32_t urbs, packets;
    bool mapped;
    uint64_t bytes;
  } rows[] = {
      {0, 1, 0, false, 1024},
      {1, 1, 0, false, 1024 + 64},
      {16384, 1, 0, false, 1024 + 64},
      {16385, 1, 0, false, 1024 + 128},
      {8 * kMiB, 1, 0, false, 1024 + 512 * 64},
      {8 * kMiB, 1, 0, true, 1024},
      {40000, 3, 0, false, 3 * 1024 + 3 * 64},
      {1536, 1, 8, false, 1024 + 8 * 32 + 64},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(usbfsRecordBytes(r.data, r.urbs, r.packets, r.mapped), r.bytes) << r.data << " " << r.urbs;
  }
}

}  // namespace
