// Who may hold how much of usbfs's memory. usbfs counts against one limit
// for the whole system, /sys/module/usbcore/parameters/usbfs_memory_mb (16
// MiB by default; 0 means none), every URB from its submit to its reap (its
// records, and its buffer unless that lies in a usbfs mapping) and every
// mapping for as long as it exists; past the limit a submit fails -ENOMEM.
// A client whose transfers never complete (interrupt IN requests of
// megabytes to a keyboard nobody types on) would otherwise keep every other
// client's transfer from usbfs.
//
// The holders are clients (connection ids): a client reaches usbfs only
// through devices bound to it, and its share covers all of them, so binding
// more devices gives it no more. The rule is the fair share of fairshare.h,
// its capacity the limit:
//   - a transfer goes ahead while there is room and its client's transfers
//     stay within half of the limit; a client that holds nothing may take
//     one transfer larger than that while there is room;
//   - once the limit is reached, a client that stays within a fair part
//     (the limit over the clients holding memory, itself counted) takes
//     from the client that holds the most, when that one holds more than a
//     fair part: that client's newest transfers are cancelled (they hold no
//     data yet, being queued behind its older ones) until enough comes
//     back, and the claimant goes ahead;
//   - any other transfer waits, and is judged again as memory comes back; a
//     transfer that needs more than the whole limit never fits.
// A cancelled transfer still holds its memory until it is reaped, but no
// longer counts as its client's, so it is not taken twice. The pool's
// mappings (zerocopy.h) count as used; a transfer whose buffer lies in one
// counts its data against its client as a plain one does.
//
// Pure: the caller locks, supplies the pool's mapped bytes, cancels what it
// is told to, and releases each charge once its transfer is delivered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// What a transfer holds in usbfs, beyond its data: usbfs's records of each
// URB (struct async and struct urb), of each isochronous packet, and its
// scatter-gather list of a bulk buffer (one entry per 16 KiB) unless the
// buffer lies in a mapping. Rounded up, so that the ledger's room is never
// more than the kernel's.
uint64_t usbfsRecordBytes(uint64_t dataBytes, uint32_t urbs, uint32_t isoPackets, bool mapped);

struct UsbfsClaim {
  uint16_t client;        // connection id
  uint32_t address;       // device, to cancel its URBs
  uint64_t bytes;         // against the client's share: data and records
  uint64_t kernelBytes;   // what submitting adds: bytes, or the records alone when mapped
  uint64_t mappedBytes;   // pages of its mapping, counted among the pool's already; 0 when plain
};

struct UsbfsCharge {
  UsbfsClaim claim;
  uint64_t id;  // from 1
  bool cancelled;
};

enum class UsbfsVerdict {
  Take,             // admitted
  TakeFromLargest,  // admitted; `cancel` lists the transfers that make room
  Wait,             // not now; `cancel` may list transfers already cancelled for it
  NeverFits,        // more than the whole limit
  ClientEnded,      // the client's connection ended
};

struct UsbfsDecision {
  UsbfsVerdict verdict;
  uint64_t id;                      // the new charge, when admitted
  std::vector<UsbfsCharge> cancel;  // to cancel now (their charges stay until released)
};

struct UsbfsLedger {
  uint64_t limit = 0;                // bytes; 0: no limit, every transfer goes ahead
  std::vector<UsbfsCharge> charges;  // admission order
  uint64_t lastId = 0;
  uint64_t ended[65536 / 64] = {};   // clients whose connection ended, one bit each
};

// Judges a claim; when it is admitted, charges it. `poolBytes`: every
// mapping of the zero-copy pool now. `mayCancel` false: a claim the rule
// would admit by taking from another client waits instead, and nothing is
// cancelled (a caller that cannot wait or cancel asks so first).
UsbfsDecision admitUsbfsClaim(UsbfsLedger* ledger, const UsbfsClaim& claim, uint64_t poolBytes, bool mayCancel);

// The transfer is delivered: its charge goes. False when there is none.
bool releaseUsbfsCharge(UsbfsLedger* ledger, uint64_t id);

// The client's connection ended: its transfers are to be cancelled (the
// result), and its claims are refused until it is forgotten.
std::vector<UsbfsCharge> endLedgerClient(UsbfsLedger* ledger, uint16_t client);
void forgetLedgerClient(UsbfsLedger* ledger, uint16_t client);

// What the client's transfers hold, cancelled ones left out; and what all
// transfers hold in usbfs (records and plain buffers), cancelled ones too.
uint64_t usbfsClientBytes(const UsbfsLedger* ledger, uint16_t client);
uint64_t usbfsKernelBytes(const UsbfsLedger* ledger);
