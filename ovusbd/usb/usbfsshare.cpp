#include "ovusbd/usb/usbfsshare.h"

#include "ovusbd/base/fairshare.h"

namespace {

// proc_do_submiturb counts a struct async and a struct urb per URB (a few
// hundred bytes), the packet descriptors of an isochronous one, and for a
// bulk buffer of more than one 16 KiB segment its scatterlist (an entry of
// 32 bytes on 64-bit kernels). Each is rounded up here.
constexpr uint64_t kUrbRecordBytes = 1024;
constexpr uint64_t kIsoPacketRecordBytes = 32;
constexpr uint64_t kSgSegmentBytes = 16384;
constexpr uint64_t kSgEntryBytes = 64;

bool isEnded(const UsbfsLedger* ledger, uint16_t client) { return (ledger->ended[client / 64] >> (client % 64)) & 1; }

struct Tally {
  uint64_t kernelUsed;  // every charge, cancelled ones too: usbfs still holds them
  uint64_t claimant;
  uint64_t largest;  // of the others
  uint16_t largestClient;
  uint32_t holders;  // clients holding any, cancelled charges left out
};

Tally tally(const UsbfsLedger* ledger, uint16_t claimant) {
  Tally t{0, 0, 0, 0, 0};
  // A handful of clients hold devices; a small list is enough.
  std::vector<UsbfsClaim> perClient;
  for (const UsbfsCharge& charge : ledger->charges) {
    t.kernelUsed += charge.claim.kernelBytes;
    if (charge.cancelled) continue;
    bool found = false;
    for (UsbfsClaim& client : perClient) {
      if (client.client == charge.claim.client) {
        client.bytes += charge.claim.bytes;
        found = true;
        break;
      }
    }
    if (!found) perClient.push_back(UsbfsClaim{charge.claim.client, 0, charge.claim.bytes, 0, 0});
  }
  for (const UsbfsClaim& client : perClient) {
    if (client.bytes == 0) continue;
    ++t.holders;
    if (client.client == claimant) {
      t.claimant = client.bytes;
    } else if (client.bytes > t.largest) {
      t.largest = client.bytes;
      t.largestClient = client.client;
    }
  }
  return t;
}

uint64_t charge(UsbfsLedger* ledger, const UsbfsClaim& claim) {
  ledger->charges.push_back(UsbfsCharge{claim, ++ledger->lastId, false});
  return ledger->lastId;
}

// Cancels the client's newest transfers until `need` bytes come back (what
// usbfs gives back for each: its records and plain buffer, and its mapping,
// which goes back to the pool once its reply has gone). Returns what they
// free.
uint64_t cancelNewest(UsbfsLedger* ledger, uint16_t client, uint64_t need, std::vector<UsbfsCharge>* cancelled) {
  uint64_t freed = 0;
  for (size_t i = ledger->charges.size(); i-- > 0 && freed < need;) {
    UsbfsCharge& charge = ledger->charges[i];
    if (charge.cancelled || charge.claim.client != client) continue;
    charge.cancelled = true;
    freed += charge.claim.kernelBytes + charge.claim.mappedBytes;
    cancelled->push_back(charge);
  }
  return freed;
}

}  // namespace

uint64_t usbfsRecordBytes(uint64_t dataBytes, uint32_t urbs, uint32_t isoPackets, bool mapped) {
  uint64_t bytes = uint64_t(urbs) * kUrbRecordBytes + uint64_t(isoPackets) * kIsoPacketRecordBytes;
  if (!mapped) bytes += (dataBytes + kSgSegmentBytes - 1) / kSgSegmentBytes * kSgEntryBytes;
  return bytes;
}

UsbfsDecision admitUsbfsClaim(UsbfsLedger* ledger, const UsbfsClaim& claim, uint64_t poolBytes, bool mayCancel) {
  UsbfsDecision decision{UsbfsVerdict::Wait, 0, {}};
  if (isEnded(ledger, claim.client)) {
    decision.verdict = UsbfsVerdict::ClientEnded;
    return decision;
  }
  const uint64_t limit = ledger->limit;
  if (limit == 0) {
    decision.verdict = UsbfsVerdict::Take;
    decision.id = charge(ledger, claim);
    return decision;
  }
  if (claim.kernelBytes > limit || claim.mappedBytes > limit - claim.kernelBytes) {
    decision.verdict = UsbfsVerdict::NeverFits;
    return decision;
  }
  const Tally t = tally(ledger, claim.client);
  // The claim's own mapping is among the pool's bytes already, and its data
  // is asked for again in `bytes`.
  uint64_t used = t.kernelUsed + poolBytes;
  used -= claim.mappedBytes < used ? claim.mappedBytes : used;
  const ShareState state{limit, used, t.holders + (t.claimant == 0 ? 1 : 0), t.claimant, t.largest, limit / 2,
                         claim.bytes};
  switch (judgeShare(state)) {
    case ShareVerdict::Take:
      decision.verdict = UsbfsVerdict::Take;
      decision.id = charge(ledger, claim);
      return decision;
    case ShareVerdict::Refuse: {
      // One transfer larger than a share, from a client that holds nothing,
      // goes while there is room for it.
      const bool room = used <= limit && claim.bytes <= limit - used;
      if (room && t.claimant == 0) {
        decision.verdict = UsbfsVerdict::Take;
        decision.id = charge(ledger, claim);
      }
      return decision;
    }
    case ShareVerdict::TakeFromLargest: {
      if (!mayCancel) return decision;
      const uint64_t need = used + claim.bytes - limit;
      if (cancelNewest(ledger, t.largestClient, need, &decision.cancel) >= need) {
        decision.verdict = UsbfsVerdict::TakeFromLargest;
        decision.id = charge(ledger, claim);
      }
      return decision;
    }
  }
  return decision;
}

bool releaseUsbfsCharge(UsbfsLedger* ledger, uint64_t id) {
  for (size_t i = 0; i < ledger->charges.size(); ++i) {
    if (ledger->charges[i].id == id) {
      ledger->charges.erase(ledger->charges.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

std::vector<UsbfsCharge> endLedgerClient(UsbfsLedger* ledger, uint16_t client) {
  ledger->ended[client / 64] |= uint64_t(1) << (client % 64);
  std::vector<UsbfsCharge> cancelled;
  cancelNewest(ledger, client, UINT64_MAX, &cancelled);
  return cancelled;
}

void forgetLedgerClient(UsbfsLedger* ledger, uint16_t client) {
  ledger->ended[client / 64] &= ~(uint64_t(1) << (client % 64));
}

uint64_t usbfsClientBytes(const UsbfsLedger* ledger, uint16_t client) {
  uint64_t bytes = 0;
  for (const UsbfsCharge& charge : ledger->charges) {
    if (!charge.cancelled && charge.claim.client == client) bytes += charge.claim.bytes;
  }
  return bytes;
}

uint64_t usbfsKernelBytes(const UsbfsLedger* ledger) {
  uint64_t bytes = 0;
  for (const UsbfsCharge& charge : ledger->charges) bytes += charge.claim.kernelBytes;
  return bytes;
}
