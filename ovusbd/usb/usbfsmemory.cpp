/*
 * Keeps one ledger of the usbfs memory that transfers hold, all module state under a single mutex.
 * A claim is sized from the transfer's data, URB count and packets, and from whether its buffer
 * lies in a zero-copy mapping. admit asks the ledger for a verdict. waitForUsbfsMemory repeats
 * that, cancelling the transfers the verdict names and releasing idle mappings, then sleeps on
 * usbfs returns until a deadline. releaseUsbfsMemory frees a charge and wakes the waiters;
 * startUsbfsMemory must run first, since until then every claim is taken uncharged.
 */
#include "ovusbd/usb/usbfsmemory.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "ovusbd/base/util.h"
#include "ovusbd/usb/devicelist.h"
#include "ovusbd/usb/sysfs.h"
#include "ovusbd/usb/urbsplit.h"
#include "ovusbd/usb/usbfsreturns.h"
#include "ovusbd/usb/usbsettings.h"
#include "ovusbd/usb/zerocopy.h"
#include "ovusbd/usb/zerocopyshare.h"

namespace {

// Module state, all under `mutex`: the ledger, whether it charges, and the
// transfers waiting for their turn.
struct UsbfsMemoryContext {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // While false, admit grants every claim with id 0, which releaseUsbfsMemory and
  // usbfsChargeCancelled ignore.
  bool running = false;
  UsbfsCancel cancel = nullptr;
  UsbfsLedger ledger;
  // Threads blocked in waitForUsbfsMemory, each counted once however often it loops.
  uint32_t waiters = 0;
};

UsbfsMemoryContext usbfsMemory;

// The claim carries the full cost (data plus records), the part not already in a zero-copy mapping
// (only the records when the buffer is mapped, data plus records when not), and the mapping's
// size. An empty transfer never looks up a mapping.
UsbfsClaim makeClaim(uint32_t address, uint16_t client, uint64_t data, uint32_t urbs, uint32_t packets,
                     const void* buffer) {
  const uint64_t mapped = data > 0 ? zeroCopyMappingBytesAt(buffer) : 0;
  const uint64_t records = usbfsRecordBytes(data, urbs, packets, mapped != 0);
  return UsbfsClaim{client, address, data + records, mapped ? records : data + records, mapped};
}

// Rounds up, e.g. ceilDiv(10, 4) = 3; a zero divisor gives 0 rather than faulting.
uint64_t ceilDiv(uint64_t value, uint64_t by) { return by == 0 ? 0 : (value + by - 1) / by; }

}  // namespace

bool closedToClient(uint32_t address) {
  // Starts true, so an address with no record counts as closed.
  bool closed = true;
  visitDevice(
      address,
      [](ManagedUsbDevice* device, void* out) {
        *static_cast<bool*>(out) = device->state == DEVICE_REMOVED || device->closedToClients || device->unplugged;
      },
      &closed);
  return closed;
}

namespace {

UsbfsDecision admit(const UsbfsClaim& claim, bool mayCancel) {
  // The pool size is read before the module mutex is taken. When not running, the default verdict
  // Take with id 0 stands.
  const uint64_t pool = zeroCopyMappedBytes();
  pthread_mutex_lock(&usbfsMemory.mutex);
  UsbfsDecision decision{UsbfsVerdict::Take, 0, {}};
  if (usbfsMemory.running) decision = admitUsbfsClaim(&usbfsMemory.ledger, claim, pool, mayCancel);
  pthread_mutex_unlock(&usbfsMemory.mutex);
  return decision;
}

// The reaper delivers each transfer with its discard status, which
// releases its charge.
void cancelTransfers(const std::vector<UsbfsCharge>& charges, const char* reason) {
  pthread_mutex_lock(&usbfsMemory.mutex);
  // The callback is copied under the lock and called outside it, one call per charge.
  const UsbfsCancel cancel = usbfsMemory.cancel;
  pthread_mutex_unlock(&usbfsMemory.mutex);
  if (!cancel) return;
  for (const UsbfsCharge& charge : charges) cancel(charge.claim.address, charge.id, reason);
}

bool passed(const struct timespec& at) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // True at or after the instant, so a deadline equal to now has passed.
  return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void countWaiter(int by) {
  pthread_mutex_lock(&usbfsMemory.mutex);
  // Goes through int64 so that a step of -1 applies to the unsigned count.
  usbfsMemory.waiters = static_cast<uint32_t>(int64_t(usbfsMemory.waiters) + by);
  pthread_mutex_unlock(&usbfsMemory.mutex);
}

}  // namespace

void startUsbfsMemory(UsbfsCancel cancel) {
  // The limit is read from usbcore before the lock is taken.
  char* text = loadSysfsFile("/sys/module/usbcore/parameters", "usbfs_memory_mb", false);
  const uint64_t limit = usbfsMemoryLimit(text);
  free(text);
  pthread_mutex_lock(&usbfsMemory.mutex);
  // Ids go on from the last start: a group of before the stop never
  // releases a charge of after it.
  usbfsMemory.ledger.charges.clear();
  for (uint64_t& word : usbfsMemory.ledger.ended) word = 0;
  usbfsMemory.ledger.limit = limit;
  usbfsMemory.cancel = cancel;
  usbfsMemory.running = true;
  pthread_mutex_unlock(&usbfsMemory.mutex);
}

void stopUsbfsMemory() {
  pthread_mutex_lock(&usbfsMemory.mutex);
  usbfsMemory.running = false;
  usbfsMemory.ledger.charges.clear();
  pthread_mutex_unlock(&usbfsMemory.mutex);
  // Waiters wake, find the module stopped, and their next admit takes without charging.
  noteUsbfsReturn();
}

UsbfsClaim bulkUsbfsClaim(uint32_t address, uint16_t client, int32_t length, const void* buffer) {
  // A negative length counts as no data.
  const uint32_t data = length > 0 ? uint32_t(length) : 0;
  return makeClaim(address, client, data, bulkUrbCount(data, usbSettings().bulkUrbSize), 0, buffer);
}

UsbfsClaim isoUsbfsClaim(uint32_t address, uint16_t client, int32_t length, uint32_t packets, const void* buffer) {
  const uint64_t data = length > 0 ? uint64_t(length) : 0;
  // At most as many URBs as the two limits of the cut (urbsplit.h) make
  // apart.
  const uint64_t urbs = ceilDiv(packets, kMaxIsoPacketsPerUrb) + ceilDiv(data, usbSettings().isoUrbSize);
  return makeClaim(address, client, data, static_cast<uint32_t>(urbs), packets, buffer);
}

UsbfsClaim controlUsbfsClaim(uint32_t address, uint16_t client, uint16_t wLength) {
  // Each URB's buffer is its own copy: the setup packet and its piece.
  const uint32_t urbs = bulkUrbCount(wLength, usbSettings().bulkUrbSize);
  // Eight setup bytes per URB are added to wLength.
  return makeClaim(address, client, uint64_t(wLength) + 8u * urbs, urbs, 0, nullptr);
}

bool operationUsbfsClaim(const DeviceOperation* operation, UsbfsClaim* claim) {
  const bool isIn = (operation->endpoint & 0x80) != 0;
  switch (operation->code) {
    case kOpTransfer:
      *claim = bulkUsbfsClaim(operation->address, operation->connectionId, operation->length,
                              isIn ? static_cast<const void*>(operation->inBuffer) : operation->outBuffer);
      return true;
    case kOpIsoTransfer:
      *claim = isoUsbfsClaim(operation->address, operation->connectionId, operation->isoLength,
                             operation->isoPacketCount,
                             isIn ? static_cast<const void*>(operation->isoInBuffer) : operation->isoOutBuffer);
      return true;
    case kOpControlTransfer:
      // A request the server answers itself never reaches usbfs and gets no claim.
      if (isServerHandledRequest(operation->setup)) return false;
      *claim = controlUsbfsClaim(operation->address, operation->connectionId,
                                 static_cast<uint16_t>(operation->setup[6] | operation->setup[7] << 8));
      return true;
    default:
      return false;
  }
}

int tryUsbfsMemory(const UsbfsClaim& claim, uint64_t* id) {
  // Never cancels other transfers, and any verdict but Take is -EAGAIN.
  UsbfsDecision decision = admit(claim, false);
  *id = decision.id;
  return decision.verdict == UsbfsVerdict::Take ? 0 : -EAGAIN;
}

int waitForUsbfsMemory(const UsbfsClaim& claim, uint64_t* id) {
  *id = 0;
  const struct timespec end = monotonicDeadline(usbSettings().usbfsWaitMs);
  // Each wait is bounded by memoryWaitMs and the whole call by usbfsWaitMs. With 1000 and 5000, a
  // wait without returns fails after 1 s, and repeated returns can stretch it no further than 5 s.
  struct timespec deadline = monotonicDeadline(usbSettings().memoryWaitMs);
  if (earlier(end, deadline)) deadline = end;
  bool waited = false;
  int result = 0;
  for (;;) {
    // Read before admitting, so a return that lands between the admit and the wait still ends the
    // wait.
    const uint64_t seen = usbfsReturns();
    if (closedToClient(claim.address)) {
      result = -ENODEV;
      break;
    }
    UsbfsDecision decision = admit(claim, true);
    // Cancels go out whatever the verdict, even when the claim still has to wait.
    cancelTransfers(decision.cancel, "usbfs memory");
    if (decision.verdict == UsbfsVerdict::Take || decision.verdict == UsbfsVerdict::TakeFromLargest) {
      *id = decision.id;
      break;
    }
    if (decision.verdict != UsbfsVerdict::Wait) {
      // NeverFits is -ENOMEM; every other verdict but Wait is -ENODEV.
      result = decision.verdict == UsbfsVerdict::NeverFits ? -ENOMEM : -ENODEV;
      break;
    }
    // Mappings nobody uses go back before anyone waits for them.
    if (releaseIdleUrbBuffers()) continue;
    if (!waited) {
      waited = true;
      countWaiter(1);
    }
    // Fails when no return came before the deadline, or when the overall end has passed.
    if (!awaitUsbfsReturn(seen, deadline) || passed(end)) {
      result = -ENOMEM;
      break;
    }
    // Memory came back: the next wait for more starts now, within the bound.
    deadline = monotonicDeadline(usbSettings().memoryWaitMs);
    if (earlier(end, deadline)) deadline = end;
  }
  // Undone only when this call counted itself.
  if (waited) countWaiter(-1);
  return result;
}

void releaseUsbfsMemory(uint64_t id) {
  // Id 0 stands for a claim granted without a charge.
  if (id == 0) return;
  pthread_mutex_lock(&usbfsMemory.mutex);
  const bool released = releaseUsbfsCharge(&usbfsMemory.ledger, id);
  pthread_mutex_unlock(&usbfsMemory.mutex);
  // Waiters are woken only when a charge was actually released.
  if (released) noteUsbfsReturn();
}

bool usbfsChargeCancelled(uint64_t id) {
  // An unknown id, or one already released, reads as not cancelled.
  if (id == 0) return false;
  bool cancelled = false;
  pthread_mutex_lock(&usbfsMemory.mutex);
  for (const UsbfsCharge& charge : usbfsMemory.ledger.charges) {
    if (charge.id == id) {
      cancelled = charge.cancelled;
      break;
    }
  }
  pthread_mutex_unlock(&usbfsMemory.mutex);
  return cancelled;
}

void endUsbfsClient(uint16_t connectionId) {
  pthread_mutex_lock(&usbfsMemory.mutex);
  std::vector<UsbfsCharge> cancelled;
  // Charges are cancelled only while running, but the waiters are woken either way.
  if (usbfsMemory.running) cancelled = endLedgerClient(&usbfsMemory.ledger, connectionId);
  pthread_mutex_unlock(&usbfsMemory.mutex);
  cancelTransfers(cancelled, "connection ended");
  // Its waiting transfers see the end.
  noteUsbfsReturn();
}

void forgetUsbfsClient(uint16_t connectionId) {
  // Unlike endUsbfsClient, nothing is cancelled and no waiter is woken.
  pthread_mutex_lock(&usbfsMemory.mutex);
  forgetLedgerClient(&usbfsMemory.ledger, connectionId);
  pthread_mutex_unlock(&usbfsMemory.mutex);
}

void wakeUsbfsMemoryWaiters() { noteUsbfsReturn(); }

uint64_t usbfsMemoryOfClient(uint16_t connectionId) {
  pthread_mutex_lock(&usbfsMemory.mutex);
  const uint64_t bytes = usbfsClientBytes(&usbfsMemory.ledger, connectionId);
  pthread_mutex_unlock(&usbfsMemory.mutex);
  return bytes;
}

uint32_t usbfsMemoryWaiters() {
  pthread_mutex_lock(&usbfsMemory.mutex);
  const uint32_t waiters = usbfsMemory.waiters;
  pthread_mutex_unlock(&usbfsMemory.mutex);
  return waiters;
}
