/*
 * Simulates the usbfs transfer side of SimBus: stock device models (a default that stalls control
 * requests, a table of control replies, a HID report queue, a gate that holds everything while
 * closed, and a bulk-only mass-storage RAM disk) and the engine that runs URBs against them. A
 * SUBMITURB is validated, charged to the usbfs memory sum and queued as pending; urbPump then asks
 * the device's model for answers and moves finished URBs onto per-descriptor completed queues (or
 * the held list) and wakes changed_, and REAPURBNDELAY pops them and gives their memory back.
 * Public methods take mutex_; the private helpers expect the caller to hold it already.
 */
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "tests/support/simbus.h"

namespace simbus {

namespace {

// Size of the setup packet at the front of every control URB buffer; the data stage starts right
// after it.
constexpr size_t kSetupSize = 8;
// Capabilities GET_CAPABILITIES reports for every device; USBDEVFS_CAP_MMAP is added per device
// only after setMmapCapable.
constexpr unsigned kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Raw bytes as a map key. ControlResponder keys on the first six setup bytes (bmRequestType,
// bRequest, wValue, wIndex) and leaves out wLength, so one registered answer serves a request of
// any length.
std::string key(const uint8_t* bytes, size_t length) { return std::string(reinterpret_cast<const char*>(bytes), length); }

// Little-endian writer; 0x53425355 comes out as the bytes 55 53 42 53, the CSW signature.
void put32le(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
// Big-endian writer, as SCSI data (READ CAPACITY) needs.
void put32be(std::string& out, uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
// Reads four little-endian bytes at offset at; the caller must make sure at+3 lies inside s.
uint32_t get32le(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
                               static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}
// Big-endian counterpart of get32le, used for the LBA inside a CDB.
uint32_t get32be(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint8_t>(s[at + 1]) << 16 |
                               static_cast<uint8_t>(s[at + 2]) << 8 | static_cast<uint8_t>(s[at + 3]));
}

}  // namespace

// --- models ---------------------------------------------------------------

UrbAnswer UsbModel::control(const uint8_t*, const std::string&) { return UrbAnswer{false, -EPIPE, ""}; }
// The default model holds bulk and interrupt IN transfers (hold is true), so they stay pending
// until a model is set that answers them.
UrbAnswer UsbModel::in(uint8_t, size_t) { return UrbAnswer{true, 0, {}}; }
// OUT transfers are held the same way by the default.
UrbAnswer UsbModel::out(uint8_t, const std::string&) { return UrbAnswer{true, 0, {}}; }
// Every isochronous packet succeeds in full: IN packets are filled with a fixed byte pattern and
// status carries the byte count, which urbPump uses as the moved length for OUT.
UrbAnswer UsbModel::isoPacket(uint8_t, bool in, size_t length, int* packetStatus) {
  *packetStatus = 0;
  UrbAnswer answer;
  if (in) answer.data.assign(length, '\x5a');
  answer.status = static_cast<int>(length);
  return answer;
}

// Registers or replaces the reply for a request; a second call with the same six bytes overwrites
// the first.
void ControlResponder::answer(const std::vector<uint8_t>& setupFirstSix, const std::string& reply, int status) {
  table_[key(setupFirstSix.data(), 6)] = UrbAnswer{false, status, reply};
}

UrbAnswer ControlResponder::control(const uint8_t setup[8], const std::string& out) {
  // Host-to-device requests (bit 7 of bmRequestType clear) have their data recorded even when they
  // then stall.
  if (!(setup[0] & 0x80)) outData.push_back(out);
  auto it = table_.find(key(setup, 6));
  // A request without a registered reply stalls, as the default model does.
  if (it == table_.end()) return UrbAnswer{false, -EPIPE, ""};
  return it->second;
}

// Only endpoint 0x81 delivers reports; with none queued the URB is held and stays pending until a
// withModel change adds one and pumps.
UrbAnswer HidDevice::in(uint8_t endpoint, size_t length) {
  if (endpoint != 0x81 || reports.empty()) return UrbAnswer{true, 0, {}};
  UrbAnswer answer;
  // A report longer than the buffer is cut to it and the rest is dropped, since the whole report
  // is popped.
  answer.data = reports.front().substr(0, length);
  reports.pop_front();
  return answer;
}

// While closed, every control transfer is held; once open, an IN request gets wLength bytes of a
// fixed pattern.
UrbAnswer GateDevice::control(const uint8_t setup[8], const std::string&) {
  if (!open) return UrbAnswer{true, 0, {}};
  // wLength is little-endian in setup bytes 6 and 7: 0x40, 0x00 gives 64.
  size_t length = static_cast<size_t>(setup[6] | setup[7] << 8);
  return UrbAnswer{false, 0, std::string(length, '\xa5')};
}
UrbAnswer GateDevice::in(uint8_t, size_t length) {
  if (!open) return UrbAnswer{true, 0, {}};
  return UrbAnswer{false, 0, std::string(length, '\xa5')};
}
// Held while closed, accepted with no data once open.
UrbAnswer GateDevice::out(uint8_t, const std::string&) { return UrbAnswer{!open, 0, {}}; }

// The disk is blocks * 512 zero bytes, so 2048 blocks give a 1 MiB disk.
MassStorageDevice::MassStorageDevice(uint32_t blocks) : disk(static_cast<size_t>(blocks) * 512, '\0') {}

// Builds the 13-byte CSW (signature, the tag of the last CBW, residue, status byte) and queues it
// after any data already queued, so bulk IN returns data first and status last.
void MassStorageDevice::status(uint32_t residue, uint8_t result) {
  std::string csw;
  put32le(csw, 0x53425355);  // "USBS"
  put32le(csw, tag_);
  put32le(csw, residue);
  csw.push_back(static_cast<char>(result));
  replies_.push_back(csw);
}

// Parses a CBW: tag at offset 4, dCBWDataTransferLength at 8, the CDB at 15; the CDB length byte
// at 14 is not read.
void MassStorageDevice::command(const std::string& cbw) {
  tag_ = get32le(cbw, 4);
  uint32_t transferLength = get32le(cbw, 8);
  const uint8_t* cdb = reinterpret_cast<const uint8_t*>(cbw.data()) + 15;
  uint32_t blocks = static_cast<uint32_t>(disk.size() / 512);
  // Trims the reply to the host's transfer length, queues it, then a CSW whose residue is what was
  // not sent: a 36-byte INQUIRY against a length of 96 leaves residue 60.
  auto dataIn = [&](std::string data) {
    if (data.size() > transferLength) data.resize(transferLength);
    if (!data.empty()) replies_.push_back(data);
    status(transferLength - static_cast<uint32_t>(data.size()), 0);
  };
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
      // No data phase, so the whole transfer length is residue.
      status(transferLength, 0);
      break;
    case 0x12: {  // INQUIRY
      // A 36-byte standard INQUIRY answer; byte 4 holds the additional length, 36 - 5 = 31.
      std::string inquiry(36, '\0');
      inquiry[2] = 0x06;
      inquiry[3] = 0x02;
      inquiry[4] = 31;
      memcpy(&inquiry[8], "SIMBUS  ", 8);
      memcpy(&inquiry[16], "RAM DISK        ", 16);
      memcpy(&inquiry[32], "1.00", 4);
      dataIn(inquiry);
      break;
    }
    case 0x25: {  // READ CAPACITY(10)
      std::string capacity;
      // Last LBA then block length, both big-endian: a 2048-block disk reports 2047 and 512.
      put32be(capacity, blocks - 1);
      put32be(capacity, 512);
      dataIn(capacity);
      break;
    }
    case 0x28:    // READ(10)
    case 0x2a: {  // WRITE(10)
      std::string c(reinterpret_cast<const char*>(cdb), 10);
      // LBA from CDB bytes 2..5, block count from bytes 7..8.
      uint32_t lba = get32be(c, 2);
      uint32_t count = static_cast<uint32_t>(cdb[7] << 8 | cdb[8]);
      // The sum is taken in 64 bits so lba + count cannot wrap; a range past the disk gets CSW
      // status 1 with the full length as residue and no data.
      if (static_cast<uint64_t>(lba) + count > blocks) {
        status(transferLength, 1);
        break;
      }
      if (cdb[0] == 0x28) {
        dataIn(disk.substr(static_cast<size_t>(lba) * 512, static_cast<size_t>(count) * 512));
      } else {
        // WRITE queues no CSW yet: out() feeds the next writeRemaining_ bytes into the disk and
        // queues the CSW when they are done; a zero count answers at once.
        writeOffset_ = static_cast<size_t>(lba) * 512;
        writeRemaining_ = static_cast<size_t>(count) * 512;
        if (!writeRemaining_) status(transferLength, 0);
      }
      break;
    }
    default:
      status(transferLength, 1);
      break;
  }
}

// Only endpoint 0x02 takes data. While a write data phase is open, every OUT transfer is disk
// data, not a new CBW.
UrbAnswer MassStorageDevice::out(uint8_t endpoint, const std::string& data) {
  if (endpoint != 0x02) return UrbAnswer{false, -EPIPE, ""};
  if (writeRemaining_) {
    // A chunk longer than what remains writes only the remainder and reports that many bytes in
    // status.
    size_t take = std::min(writeRemaining_, data.size());
    disk.replace(writeOffset_, take, data.substr(0, take));
    writeOffset_ += take;
    writeRemaining_ -= take;
    // The data phase is complete, so the CSW carries residue 0.
    if (!writeRemaining_) status(0, 0);
    return UrbAnswer{false, static_cast<int>(take), ""};
  }
  // Anything other than a 31-byte block with the CBW signature stalls the OUT endpoint.
  if (data.size() != 31 || get32le(data, 0) != 0x43425355) return UrbAnswer{false, -EPIPE, ""};
  command(data);
  return UrbAnswer{false, 31, ""};
}

// Called by USBDEVFS_RESET: queued replies and an unfinished write phase are dropped.
void MassStorageDevice::reset() {
  replies_.clear();
  writeRemaining_ = 0;
}

// Serves the front reply piece by piece: a short read leaves the rest for the next IN URB, and an
// empty queue holds the URB.
UrbAnswer MassStorageDevice::in(uint8_t endpoint, size_t length) {
  if (endpoint != 0x81 || replies_.empty()) return UrbAnswer{true, 0, {}};
  UrbAnswer answer;
  std::string& front = replies_.front();
  answer.data = front.substr(0, length);
  front.erase(0, answer.data.size());
  if (front.empty()) replies_.pop_front();
  return answer;
}

// --- the engine --------------------------------------------------------------

struct SimBus::UrbState {
  // A URB between submit and completion, with the descriptor it came from.
  struct Pending {
    int fd;
    usbdevfs_urb* urb;
    std::string device;
    // Same value bulkAddress gives; also the bit index into disabledBulkEps.
    int bulkAddr;  // 0: not bulk; else endpoint number | direction << 4, + 1
    bool continuation;
  };
  // Kept in submit order; urbPump, completePendingUrb and DISCARDURB all walk it in that order.
  std::deque<Pending> pending;  // in submit order
  // Reapable URBs per descriptor, in the order REAPURBNDELAY hands them out.
  std::map<int, std::deque<usbdevfs_urb*>> completed;
  // While holding, completions go to held; a URB's completion index is its position in held.
  bool holding = false;
  std::vector<std::pair<int, usbdevfs_urb*>> held;
  // Device models by kernel name; a device without one gets a default UsbModel for each call.
  std::map<std::string, std::shared_ptr<UsbModel>> models;
  // Halted endpoint addresses per device; cleared by CLEAR_HALT or when the device goes.
  std::map<std::string, std::set<uint8_t>> halted;
  // Per descriptor, a bit per bulkAddr for endpoints that refuse continuation URBs after a failed
  // bulk transfer.
  std::map<int, uint32_t> disabledBulkEps;
  // Interfaces each descriptor has claimed, explicitly or implicitly.
  std::map<int, std::set<unsigned>> claimed;
  // Host drivers bound to interfaces, by device and interface number.
  std::map<std::string, std::map<unsigned, std::string>> hostDrivers;
  // Drivers to bind when an interface is probed, by device and interface.
  std::map<std::string, std::map<unsigned, std::string>> probeDrivers;
  // Read through configuration() and urbConfiguration, which both treat a missing entry as 1.
  std::map<std::string, int> configuration;  // absent: 1
  // Implicit claims made by urbUseInterface, per device.
  std::map<std::string, size_t> unclaimedUses;
  // Successful probe bindings per device.
  std::map<std::string, size_t> driverBinds;
  // Number of SUBMITURB calls so far, failed ones included; failAt is keyed by this absolute
  // number.
  unsigned long submits = 0;
  std::map<unsigned long, int> failAt;
  // Absent means not capable; operator[] lookups insert false.
  std::map<std::string, bool> mmapCapable;
  int mmapFailure = 0;
  // Address and requested length of each live mapping.
  std::map<void*, size_t> mappings;
  std::vector<SubmittedUrb> submitted;
  std::map<std::string, std::vector<unsigned long>> requests;
  std::vector<StreamsRequest> streams;
  // URBs of the releasing descriptor not yet reaped, at each RELEASEINTERFACE.
  std::map<std::string, std::vector<size_t>> outstandingAtRelease;
  // usbfs memory (devio.c usbfs_increase_memory_usage): what each URB and
  // mapping holds, and the sum over all of them.
  std::map<usbdevfs_urb*, size_t> urbCharges;
  // What each mapping was charged, so munmap gives back exactly that.
  std::map<void*, size_t> mappingCharges;
  // Current usbfs memory sum over all URBs and mappings.
  uint64_t memoryUsed = 0;
  // Highest memoryUsed since start or since resetUsbfsMemoryPeak.
  uint64_t memoryPeak = 0;
};

// Allocated here because UrbState is complete only in this file.
SimBus::UrbState* SimBus::newUrbState() { return new UrbState(); }

namespace {

// What usbfs counts besides a URB's data: its struct async and struct urb
// (and the packet descriptors of an isochronous one), and beside a
// mapping's pages its struct usb_memory.
constexpr size_t kUrbOverhead = 512;
// Charged once per mapping on top of its pages.
constexpr size_t kMappingOverhead = 64;
// Page size for rounding mapping charges and for mappingBlockBytes.
constexpr size_t kPageSize = 4096;

}  // namespace

// Adds amount unless that passes the limit: with a 16 MiB limit and 16 MiB - 512 used, 512 more
// succeeds (exactly at the limit) but 513 fails. The peak follows every successful charge.
bool SimBus::chargeUsbfsMemory(size_t amount) {
  const uint64_t limit = usbfsMemoryLimit();
  // usbfs_increase_memory_usage: 0 is no limit; the limit itself may be
  // reached.
  if (limit > 0 && urb_->memoryUsed + amount > limit) return false;
  urb_->memoryUsed += amount;
  urb_->memoryPeak = std::max(urb_->memoryPeak, urb_->memoryUsed);
  return true;
}

// Gives back a URB's recorded charge once; a URB with no recorded charge, or already given back,
// is left alone.
void SimBus::unchargeUrb(usbdevfs_urb* urb) {
  auto it = urb_->urbCharges.find(urb);
  if (it == urb_->urbCharges.end()) return;
  urb_->memoryUsed -= it->second;
  urb_->urbCharges.erase(it);
}

uint64_t SimBus::usbfsMemoryUsed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urb_->memoryUsed;
}

uint64_t SimBus::usbfsMemoryPeak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urb_->memoryPeak;
}

// Starts peak measurement over from the current use.
void SimBus::resetUsbfsMemoryPeak() {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->memoryPeak = urb_->memoryUsed;
}

// Unmaps whatever the code under test left mapped before freeing the state.
void SimBus::deleteUrbState(UrbState* state) {
  for (auto& [address, length] : state->mappings) ::munmap(address, length);
  delete state;
}

// The device's map entry stays even when its last interface is unbound.
void SimBus::setHostDriver(const std::string& name, unsigned interface, const std::string& driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (driver.empty()) {
    urb_->hostDrivers[name].erase(interface);
  } else {
    urb_->hostDrivers[name][interface] = driver;
  }
}

std::string SimBus::hostDriver(const std::string& name, unsigned interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto device = urb_->hostDrivers.find(name);
  if (device == urb_->hostDrivers.end()) return "";
  auto driver = device->second.find(interface);
  return driver == device->second.end() ? "" : driver->second;
}

void SimBus::setProbeDriver(const std::string& name, unsigned interface, const std::string& driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->probeDrivers[name][interface] = driver;
}

// A device never configured through usbfs reports 1.
int SimBus::configuration(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = urb_->configuration.find(name);
  return it == urb_->configuration.end() ? 1 : it->second;
}

size_t SimBus::hostDriverBinds(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = urb_->driverBinds.find(name);
  return it == urb_->driverBinds.end() ? 0 : it->second;
}

size_t SimBus::unclaimedUses(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = urb_->unclaimedUses.find(name);
  return it == urb_->unclaimedUses.end() ? 0 : it->second;
}

// Replaces any earlier hold; the request and device are what blocked ioctl callers are matched
// against.
void SimBus::holdIoctl(unsigned long request, const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  heldRequest_ = request;
  heldDevice_ = device;
}

// Only the request is cleared; heldDevice_ stays until the next holdIoctl overwrites it. Waiters
// on changed_ are woken to recheck.
void SimBus::releaseIoctl() {
  std::lock_guard<std::mutex> lock(mutex_);
  heldRequest_ = 0;
  changed_.notify_all();
}

int SimBus::heldIoctls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldCallers_;
}

// Inserts the default 1 on first use so the caller can write through the returned reference;
// std::map references stay valid across later inserts.
int& SimBus::urbConfiguration(const std::string& device) {
  auto it = urb_->configuration.find(device);
  if (it == urb_->configuration.end()) it = urb_->configuration.emplace(device, 1).first;
  return it->second;
}

// A device without a model counts as one interface.
unsigned SimBus::urbInterfaces(const std::string& device) const {
  auto model = urb_->models.find(device);
  return model == urb_->models.end() ? 1 : model->second->interfaceCount();
}

// A driver holds the interface: a host driver, or usbfs for any descriptor.
bool SimBus::urbInterfaceClaimed(const std::string& device, unsigned interface) const {
  auto drivers = urb_->hostDrivers.find(device);
  if (drivers != urb_->hostDrivers.end() && drivers->second.count(interface)) return true;
  // usbfs claims are found by mapping every descriptor to its device, so a claim through any open
  // descriptor of the device counts.
  for (const auto& [fd, interfaces] : urb_->claimed) {
    if (interfaces.count(interface) && deviceOfFd(fd) == device) return true;
  }
  return false;
}

// Binds the probe driver only to an interface nobody holds and only while the device's port has no
// owner; each bind adds one to driverBinds.
void SimBus::urbProbeInterface(const std::string& device, unsigned interface) {
  if (urbInterfaceClaimed(device, interface) || portOwned(device)) return;
  auto drivers = urb_->probeDrivers.find(device);
  if (drivers == urb_->probeDrivers.end()) return;
  auto driver = drivers->second.find(interface);
  if (driver != drivers->second.end()) {
    urb_->hostDrivers[device][interface] = driver->second;
    ++urb_->driverBinds[device];
  }
}

// devio.c checkintf: an interface the descriptor has not claimed is claimed
// for the call, with a warning.
int SimBus::urbUseInterface(int fd, const std::string& device, unsigned interface) {
  // A claim this descriptor already has costs nothing; one held elsewhere is -EBUSY; otherwise the
  // interface is claimed for this descriptor and the implicit use is counted.
  if (urb_->claimed[fd].count(interface)) return 0;
  if (urbInterfaceClaimed(device, interface)) return -EBUSY;
  urb_->claimed[fd].insert(interface);
  ++urb_->unclaimedUses[device];
  return 0;
}

// Parses "device:configuration.interface" from its last colon and last dot: "1-1.2:1.0" gives
// device "1-1.2", configuration 1, interface 0. atoi stops at a trailing newline.
ssize_t SimBus::urbDriversProbe(const std::string& text) {
  size_t colon = text.rfind(':'), dot = text.rfind('.');
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return -ENODEV;
  std::string device = text.substr(0, colon);
  int configuration = atoi(text.substr(colon + 1, dot - colon - 1).c_str());
  int interface = atoi(text.substr(dot + 1).c_str());
  // Rejected unless the device is plugged, its current configuration is that nonzero value and the
  // interface exists; on success the whole write length is returned, as write(2) would.
  if (!isPlugged(device) || configuration == 0 || urbConfiguration(device) != configuration || interface < 0 ||
      unsigned(interface) >= urbInterfaces(device)) {
    return -ENODEV;
  }
  urbProbeInterface(device, unsigned(interface));
  return static_cast<ssize_t>(text.size());
}

// Pumps at once so URBs that were held under the previous model get answers from the new one.
void SimBus::setModel(const std::string& name, std::shared_ptr<UsbModel> model) {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->models[name] = std::move(model);
  urbPump(name);
}

// Throws when the device has no model; pumps after the change so held URBs see the new state.
void SimBus::withModel(const std::string& name, const std::function<void(UsbModel&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = urb_->models.find(name);
  if (it == urb_->models.end()) throw std::logic_error("no model for " + name);
  change(*it->second);
  urbPump(name);
}

// The pump fails every pending URB on that endpoint with -EPIPE.
void SimBus::stallEndpoint(const std::string& name, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->halted[name].insert(endpoint);
  urbPump(name);
}

// n counts from the submits made so far: after 5 submits, n = 1 marks the 6th.
void SimBus::failSubmit(unsigned long n, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->failAt[urb_->submits + n] = error;
}

void SimBus::holdCompletions() {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->holding = true;
}

size_t SimBus::heldCompletions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urb_->held.size();
}

// order lists positions in the held list: held A, B, C with order {2, 0, 1} appends C, then A,
// then B to their descriptors' queues. An order of the wrong size throws; an index past the end
// throws from at().
void SimBus::releaseCompletions(const std::vector<size_t>& order) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<int, usbdevfs_urb*>> held;
  held.swap(urb_->held);
  urb_->holding = false;
  std::vector<size_t> sequence = order;
  if (sequence.empty()) {
    for (size_t i = 0; i < held.size(); ++i) sequence.push_back(i);
  }
  if (sequence.size() != held.size()) throw std::logic_error("release order does not name every held URB");
  for (size_t index : sequence) {
    auto [fd, urb] = held.at(index);
    urb_->completed[fd].push_back(urb);
  }
  changed_.notify_all();
}

void SimBus::setMmapCapable(const std::string& name, bool capable) {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->mmapCapable[name] = capable;
}

// Stays in force for every later mmap until set to 0.
void SimBus::failMmap(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  urb_->mmapFailure = error;
}

size_t SimBus::mappings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urb_->mappings.size();
}

// Each mapping counts as the smallest power-of-two number of pages holding it: 1 or 4096 bytes
// take 4096, 5000 bytes take 8192.
uint64_t SimBus::mappingBlockBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t bytes = 0;
  for (const auto& [address, length] : urb_->mappings) {
    uint64_t block = kPageSize;
    while (block < length) block *= 2;
    bytes += block;
  }
  return bytes;
}

std::vector<StreamsRequest> SimBus::streamsRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urb_->streams;
}

std::vector<SubmittedUrb> SimBus::submitted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urb_->submitted;
}

size_t SimBus::pendingUrbs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urb_->pending.size();
}

// Held completions count too, though they cannot be reaped yet.
size_t SimBus::completedUrbs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = urb_->held.size();
  for (const auto& [fd, queue] : urb_->completed) count += queue.size();
  return count;
}

std::vector<size_t> SimBus::outstandingAtRelease(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = urb_->outstandingAtRelease.find(name);
  return it == urb_->outstandingAtRelease.end() ? std::vector<size_t>{} : it->second;
}

std::vector<unsigned long> SimBus::nodeRequests(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = urb_->requests.find(name);
  return it == urb_->requests.end() ? std::vector<unsigned long>{} : it->second;
}

// Checks in order: a descriptor with no device, an injected failure, mmap support, shared mapping
// at offset 0, then the memory charge. A 5000-byte mapping charges two pages plus the record: 8192
// + 64 = 8256.
int SimBus::urbMmap(const std::string& device, size_t length, int protection, int flags, off_t offset,
                    void** mapped) {
  if (device.empty()) return -ENODEV;
  if (urb_->mmapFailure) return -urb_->mmapFailure;
  // usbfs maps only shared, from offset 0, and only with mmap support.
  if (!urb_->mmapCapable[device]) return -ENODEV;
  if (!(flags & MAP_SHARED) || offset != 0) return -EINVAL;
  // usbdev_mmap counts the whole pages and its record against the limit.
  const size_t charge = (length + kPageSize - 1) / kPageSize * kPageSize + kMappingOverhead;
  if (!chargeUsbfsMemory(charge)) return -ENOMEM;
  // Anonymous shared memory stands for the usbfs buffer that URB buffers can point into.
  void* address = ::mmap(nullptr, length, protection, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    // The charge is given back when the mapping cannot be made; the peak keeps it.
    urb_->memoryUsed -= charge;
    return -ENOMEM;
  }
  // usbfs hands out zeroed memory.
  urb_->mappings[address] = length;
  urb_->mappingCharges[address] = charge;
  *mapped = address;
  return 0;
}

// Only a whole mapping, matched by its exact address and length, can be unmapped; anything else is
// -EINVAL.
int SimBus::doMunmap(void* address, size_t length) {
  auto it = urb_->mappings.find(address);
  if (it == urb_->mappings.end() || it->second != length) return -EINVAL;
  ::munmap(address, length);
  urb_->mappings.erase(it);
  urb_->memoryUsed -= urb_->mappingCharges[address];
  urb_->mappingCharges.erase(address);
  return 0;
}

namespace {

// The kernel's bulk_addr: endpoint number, direction in bit 4; +1 so 0 means
// "not bulk".
int bulkAddress(uint8_t endpoint) { return (endpoint & 0x0f) + ((endpoint & 0x80) >> 3) + 1; }

}  // namespace

// Scans the device's pending URBs in submit order, completes at most one per pass and restarts,
// until a pass completes none. An endpoint whose URB holds is marked busy for the pass, so later
// URBs on it wait behind it while other endpoints go on.
void SimBus::urbPump(const std::string& device) {
  UrbState& s = *urb_;
  auto modelIt = s.models.find(device);
  // Without a model, a default UsbModel answers for this pump.
  UsbModel fallback;
  UsbModel& model = modelIt == s.models.end() ? fallback : *modelIt->second;

  // Completions go to the held list while holding, else straight to the descriptor's reap queue.
  auto enqueue = [&](int fd, usbdevfs_urb* urb) {
    if (s.holding) {
      s.held.emplace_back(fd, urb);
    } else {
      s.completed[fd].push_back(urb);
    }
  };
  // Erases the pending entry, so the iterator is dead afterwards; callers break out of the scan
  // and restart it.
  auto complete = [&](std::deque<UrbState::Pending>::iterator it, int status, int actual) {
    UrbState::Pending done = *it;
    s.pending.erase(it);
    done.urb->status = status;
    done.urb->actual_length = actual;
    enqueue(done.fd, done.urb);
    // A bulk failure other than an unlink or kill sets the endpoint's bit for this descriptor, and
    // every pending continuation on it completes -ECONNRESET; the next non-continuation submit
    // clears the bit again.
    if (status < 0 && done.bulkAddr && status != -ECONNRESET && status != -ENOENT) {
      // devio.c cancel_bulk_urbs: the endpoint refuses continuations until a
      // new transfer starts; pending continuations are unlinked.
      s.disabledBulkEps[done.fd] |= 1u << done.bulkAddr;
      for (auto other = s.pending.begin(); other != s.pending.end();) {
        if (other->fd == done.fd && other->bulkAddr == done.bulkAddr && other->continuation) {
          other->urb->status = -ECONNRESET;
          other->urb->actual_length = 0;
          enqueue(other->fd, other->urb);
          other = s.pending.erase(other);
        } else {
          ++other;
        }
      }
    }
    // Wakes anyone waiting on changed_ for a reapable URB.
    changed_.notify_all();
  };

  bool progress = true;
  while (progress) {
    progress = false;
    // Rebuilt on each pass, so a held endpoint is retried every time the pump runs.
    std::set<uint8_t> busy;  // endpoints whose first pending URB holds
    for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
      if (it->device != device) continue;
      usbdevfs_urb* urb = it->urb;
      uint8_t endpoint = urb->endpoint;
      bool in = endpoint & 0x80;
      // A control URB's direction comes from bmRequestType in its setup packet, not from the
      // endpoint field.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        const uint8_t* setup = static_cast<const uint8_t*>(urb->buffer);
        in = setup[0] & 0x80;
      }
      // A URB behind a held one on the same endpoint waits, keeping per-endpoint order.
      if (busy.count(endpoint)) continue;
      // A halted endpoint fails one URB per pass with -EPIPE; repeated passes fail all of them.
      if (s.halted[device].count(endpoint)) {
        complete(it, -EPIPE, 0);
        progress = true;
        break;
      }
      int length = urb->buffer_length;
      uint8_t* buffer = static_cast<uint8_t*>(urb->buffer);
      UrbAnswer answer;
      int actual = 0;
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // Submit guarantees at least the 8 setup bytes, so this does not underflow.
        size_t dataLength = static_cast<size_t>(length) - kSetupSize;
        // OUT requests pass their data stage to the model; IN requests pass nothing.
        std::string out = in ? "" : std::string(reinterpret_cast<char*>(buffer) + kSetupSize, dataLength);
        answer = model.control(buffer, out);
        if (!answer.hold && answer.status >= 0) {
          if (in) {
            // At most the requested length is copied: a 64-byte request answered with 18 bytes
            // gives actual 18, and with USBDEVFS_URB_SHORT_NOT_OK the URB fails -EREMOTEIO.
            actual = static_cast<int>(std::min(answer.data.size(), dataLength));
            memcpy(buffer + kSetupSize, answer.data.data(), static_cast<size_t>(actual));
            if (static_cast<size_t>(actual) < dataLength && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK)) {
              answer.status = -EREMOTEIO;
            }
          } else {
            // An accepted OUT control request counts its whole data stage as sent.
            actual = static_cast<int>(dataLength);
          }
        }
      } else if (urb->type == USBDEVFS_URB_TYPE_ISO) {
        // A held isochronous endpoint blocks its later URBs like any held answer.
        if (model.holdIso(endpoint)) {
          busy.insert(endpoint);
          continue;
        }
        int total = 0, errors = 0;
        size_t offset = 0;
        // Packets lie back to back in the buffer; the offset advances by each requested length,
        // not by what moved.
        for (int p = 0; p < urb->number_of_packets; ++p) {
          int packetStatus = 0;
          size_t packetLength = urb->iso_frame_desc[p].length;
          if (!in && buffer) model.isoOutData(endpoint, std::string(reinterpret_cast<char*>(buffer) + offset, packetLength));
          UrbAnswer packet = model.isoPacket(endpoint, in, packetLength, &packetStatus);
          // IN moves what the model returned up to the packet length; OUT moves the model's
          // positive status, capped at the packet length.
          size_t moved = in ? std::min(packet.data.size(), packetLength) : std::min<size_t>(packetLength, packet.status > 0 ? static_cast<size_t>(packet.status) : 0);
          if (in && buffer) memcpy(buffer + offset, packet.data.data(), moved);
          urb->iso_frame_desc[p].actual_length = static_cast<unsigned int>(moved);
          urb->iso_frame_desc[p].status = static_cast<unsigned int>(packetStatus);
          if (packetStatus) ++errors;
          total += static_cast<int>(moved);
          offset += packetLength;
        }
        // error_count is the number of packets with a nonzero status; the URB itself still
        // completes with status 0.
        urb->error_count = errors;
        answer.status = 0;
        actual = total;
      } else if (in) {
        // Bulk and interrupt IN, answered up to the buffer length.
        answer = model.in(endpoint, static_cast<size_t>(length));
        if (!answer.hold && answer.status >= 0) {
          actual = static_cast<int>(std::min(answer.data.size(), static_cast<size_t>(length)));
          if (actual) memcpy(buffer, answer.data.data(), static_cast<size_t>(actual));
          if (actual < length && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK)) answer.status = -EREMOTEIO;
        }
      } else {
        // The whole buffer goes to the model; any non-negative status counts the whole buffer as
        // sent, and only a negative one fails the URB.
        answer = model.out(endpoint, std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)));
        if (!answer.hold && answer.status >= 0) actual = length;
      }
      if (answer.hold) {
        busy.insert(endpoint);
        continue;
      }
      // A short packet fails with its bytes still counted.
      complete(it, answer.status < 0 ? answer.status : 0, actual);
      progress = true;
      break;
    }
  }
}

// index counts only this device's pending URBs: with pending A (1-1), B (1-2), C (1-1), index 1 of
// "1-1" picks C. It throws when there is no such URB and does not pump afterwards.
void SimBus::completePendingUrb(const std::string& name, size_t index, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t seen = 0;
  for (auto it = urb_->pending.begin(); it != urb_->pending.end(); ++it) {
    if (it->device != name || seen++ != index) continue;
    UrbState::Pending done = *it;
    urb_->pending.erase(it);
    done.urb->status = status;
    done.urb->actual_length = 0;
    if (urb_->holding) {
      urb_->held.emplace_back(done.fd, done.urb);
    } else {
      urb_->completed[done.fd].push_back(done.urb);
    }
    changed_.notify_all();
    return;
  }
  throw std::logic_error("no such pending URB");
}

// Answers a setup packet from the device's model, or from a default one that stalls.
UrbAnswer SimBus::modelControl(const std::string& device, const uint8_t setup[8], const std::string& out) {
  auto model = urb_->models.find(device);
  UsbModel fallback;
  return (model == urb_->models.end() ? fallback : *model->second).control(setup, out);
}

// True while the descriptor has a reapable URB; held completions do not count.
bool SimBus::urbReady(int fd) const {
  auto it = urb_->completed.find(fd);
  return it != urb_->completed.end() && !it->second.empty();
}

// Killed URBs go straight to the reap queues, not to the held list, and the device's halted
// endpoints are forgotten.
void SimBus::urbDeviceGone(const std::string& device) {
  // devio.c usbdev_remove: every pending URB is killed (-ENOENT) and stays
  // reapable.
  for (auto it = urb_->pending.begin(); it != urb_->pending.end();) {
    if (it->device != device) {
      ++it;
      continue;
    }
    it->urb->status = -ENOENT;
    it->urb->actual_length = 0;
    urb_->completed[it->fd].push_back(it->urb);
    it = urb_->pending.erase(it);
  }
  urb_->halted.erase(device);
  changed_.notify_all();
}

// Charges stay on the killed URBs until they are reaped or the descriptor is closed.
void SimBus::urbRevokeFd(int fd) {
  // devio.c usbdev_remove, destroy_all_async: the descriptor's pending URBs
  // are killed and stay reapable; its claims go with the interfaces.
  for (auto it = urb_->pending.begin(); it != urb_->pending.end();) {
    if (it->fd != fd) {
      ++it;
      continue;
    }
    it->urb->status = -ENOENT;
    it->urb->actual_length = 0;
    urb_->completed[fd].push_back(it->urb);
    it = urb_->pending.erase(it);
  }
  urb_->claimed.erase(fd);
  urb_->disabledBulkEps.erase(fd);
}

void SimBus::urbUnbindHostDrivers(const std::string& device) { urb_->hostDrivers.erase(device); }

// Everything the descriptor still had, pending, reapable or held, is uncharged and dropped, so
// nothing of it can be reaped.
void SimBus::urbCloseFd(int fd) {
  // usbdev_release: the descriptor's URBs are killed and freed, never reaped.
  for (auto it = urb_->pending.begin(); it != urb_->pending.end();) {
    if (it->fd == fd) {
      unchargeUrb(it->urb);
      it = urb_->pending.erase(it);
    } else {
      ++it;
    }
  }
  for (usbdevfs_urb* urb : urb_->completed[fd]) unchargeUrb(urb);
  urb_->completed.erase(fd);
  for (const auto& h : urb_->held) {
    if (h.first == fd) unchargeUrb(h.second);
  }
  urb_->held.erase(std::remove_if(urb_->held.begin(), urb_->held.end(),
                                  [fd](const std::pair<int, usbdevfs_urb*>& h) { return h.first == fd; }),
                   urb_->held.end());
  urb_->disabledBulkEps.erase(fd);
  urb_->claimed.erase(fd);
}

// Requests are logged only while connected. Reaping still works on a revoked descriptor until its
// queue is empty, then gives -ENODEV instead of -EAGAIN.
int SimBus::urbIoctl(int fd, const std::string& device, bool connected, unsigned long request, void* argument) {
  UrbState& s = *urb_;
  if (connected) s.requests[device].push_back(request);
  if (request == USBDEVFS_REAPURBNDELAY) {
    auto it = s.completed.find(fd);
    if (it != s.completed.end() && !it->second.empty()) {
      *static_cast<void**>(argument) = it->second.front();
      // free_async gives back what the URB held.
      unchargeUrb(it->second.front());
      it->second.pop_front();
      return 0;
    }
    return connected ? -EAGAIN : -ENODEV;
  }
  if (!connected) return -ENODEV;
  auto modelIt = s.models.find(device);
  // Without a model, a device has one interface.
  unsigned interfaces = modelIt == s.models.end() ? 1 : modelIt->second->interfaceCount();
  switch (request) {
    // The record is built before any check so failed submits also show up in submitted() with
    // their result.
    case USBDEVFS_SUBMITURB: {
      usbdevfs_urb* urb = static_cast<usbdevfs_urb*>(argument);
      SubmittedUrb record;
      record.device = device;
      record.type = urb->type;
      record.endpoint = urb->endpoint;
      record.flags = urb->flags;
      record.length = urb->buffer_length;
      record.packets = urb->type == USBDEVFS_URB_TYPE_ISO ? urb->number_of_packets : 0;
      record.streamId = urb->type == USBDEVFS_URB_TYPE_ISO ? 0 : urb->stream_id;
      int result = 0;
      bool pastMapping = false;
      // A buffer starting inside a mapping must also end inside it: a 4096-byte mapping with the
      // buffer at offset 4000 leaves 96 bytes, so a 200-byte URB is refused.
      for (const auto& [address, length] : s.mappings) {
        const uint8_t* start = static_cast<const uint8_t*>(address);
        const uint8_t* buffer = static_cast<const uint8_t*>(urb->buffer);
        if (buffer < start || buffer >= start + length) continue;
        record.inMapping = true;
        pastMapping = urb->buffer_length > 0 && size_t(urb->buffer_length) > size_t(start + length - buffer);
      }
      // Counted before any check, so failSubmit's numbering covers every submit.
      unsigned long n = ++s.submits;
      auto failure = s.failAt.find(n);
      bool bulk = urb->type == USBDEVFS_URB_TYPE_BULK;
      int bulkAddr = bulk ? bulkAddress(urb->endpoint) : 0;
      // Checks in order: injected failure, type, length and buffer, control setup size,
      // isochronous packets, mapping bounds, configuration and interface, bulk continuation, then
      // memory.
      if (failure != s.failAt.end()) {
        result = -failure->second;
        s.failAt.erase(failure);
      } else if (urb->type > USBDEVFS_URB_TYPE_BULK || urb->buffer_length < 0 ||
                 (urb->buffer_length > 0 && !urb->buffer)) {
        result = -EINVAL;
      } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length < static_cast<int>(kSetupSize)) {
        result = -EINVAL;
      } else if (urb->type == USBDEVFS_URB_TYPE_ISO) {
        // 1 to 128 packets, whose lengths together must fit the buffer.
        if (urb->number_of_packets < 1 || urb->number_of_packets > 128) {
          result = -EINVAL;
        } else {
          long total = 0;
          for (int p = 0; p < urb->number_of_packets; ++p) total += urb->iso_frame_desc[p].length;
          if (total > urb->buffer_length) result = -EINVAL;
        }
      }
      if (result == 0 && pastMapping) result = -EINVAL;
      // Non-control URBs need a configured device (-ENOENT otherwise) and use the endpoint's
      // interface, claiming it implicitly; without a model that is interface 0.
      if (result == 0 && urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        unsigned interface = modelIt == s.models.end() ? 0 : modelIt->second->interfaceOfEndpoint(urb->endpoint);
        result = urbConfiguration(device) == 0 ? -ENOENT : urbUseInterface(fd, device, interface);
      }
      // A fresh bulk transfer re-enables the endpoint; a continuation on a disabled endpoint is
      // refused -EREMOTEIO.
      if (result == 0 && bulk) {
        if (!(urb->flags & USBDEVFS_URB_BULK_CONTINUATION)) s.disabledBulkEps[fd] &= ~(1u << bulkAddr);
        if (s.disabledBulkEps[fd] & (1u << bulkAddr)) result = -EREMOTEIO;
      }
      // proc_do_submiturb: a URB whose buffer lies in a mapping holds no
      // buffer of its own.
      const size_t charge = kUrbOverhead + (record.inMapping ? 0 : size_t(std::max(urb->buffer_length, 0)));
      if (result == 0 && !chargeUsbfsMemory(charge)) result = -ENOMEM;
      // Only accepted URBs record a charge, so reaping or closing never gives back memory a
      // refused submit did not take.
      if (result == 0) s.urbCharges[urb] = charge;
      record.result = result;
      s.submitted.push_back(record);
      if (result < 0) return result;
      // Stays -EINPROGRESS until the pump or another completion sets the final status.
      urb->status = -EINPROGRESS;
      urb->actual_length = 0;
      s.pending.push_back(UrbState::Pending{fd, urb, device, bulkAddr,
                                            bulk && (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0});
      // The model may answer at once, so the URB can be reapable when submit returns.
      urbPump(device);
      return 0;
    }
    // Only a still-pending URB of this descriptor can be discarded; one already completed is
    // -EINVAL. The pump runs afterwards because removing a held URB frees its endpoint for the
    // next one.
    case USBDEVFS_DISCARDURB: {
      for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
        if (it->fd == fd && it->urb == argument) {
          usbdevfs_urb* urb = it->urb;
          s.pending.erase(it);
          urb->status = -ENOENT;
          urb->actual_length = 0;
          if (s.holding) {
            s.held.emplace_back(fd, urb);
          } else {
            s.completed[fd].push_back(urb);
          }
          changed_.notify_all();
          urbPump(device);
          return 0;
        }
      }
      return -EINVAL;
    }
    // The argument is the endpoint address as an unsigned int.
    case USBDEVFS_CLEAR_HALT:
      s.halted[device].erase(static_cast<uint8_t>(*static_cast<unsigned int*>(argument)));
      return 0;
    case USBDEVFS_RESETEP:
      return 0;
    // The descriptor's claims are dropped, the model is reset, then each formerly claimed
    // interface is probed again, so a probe driver can take it now that it is free.
    case USBDEVFS_RESET: {
      std::set<unsigned> rebind;
      rebind.swap(s.claimed[fd]);
      auto model = s.models.find(device);
      if (model != s.models.end()) model->second->reset();
      for (unsigned interface : rebind) urbProbeInterface(device, interface);
      return 0;
    }
    // Any interface held by any driver or descriptor refuses with -EBUSY. The current value is a
    // no-op; zero or a negative value unconfigures; a new value the device carries updates the
    // sysfs attribute and probes every interface while autoprobe is on.
    case USBDEVFS_SETCONFIGURATION: {
      int value = *static_cast<int*>(argument);
      for (unsigned interface = 0; interface < interfaces; ++interface) {
        if (urbInterfaceClaimed(device, interface)) return -EBUSY;
      }
      int& current = urbConfiguration(device);
      if (value > 0 && value == current) return 0;  // usb_reset_configuration
      // usb_set_configuration: a value none of the device's configuration
      // descriptors carries is refused.
      if (value > 0 && !hasConfiguration(device, value)) return -EINVAL;
      current = value > 0 ? value : 0;
      setConfigurationAttribute(device, current);
      if (current && autoprobeOn()) {
        for (unsigned interface = 0; interface < interfaces; ++interface) urbProbeInterface(device, interface);
      }
      return 0;
    }
    case USBDEVFS_SETINTERFACE: {
      const usbdevfs_setinterface* setting = static_cast<const usbdevfs_setinterface*>(argument);
      // Unconfigured devices have no interfaces to set.
      if (urbConfiguration(device) == 0) return -EHOSTUNREACH;
      if (setting->interface >= interfaces) return -EINVAL;
      return urbUseInterface(fd, device, setting->interface);
    }
    case USBDEVFS_CLAIMINTERFACE: {
      unsigned interface = *static_cast<unsigned*>(argument);
      if (interface >= interfaces || urbConfiguration(device) == 0) return -ENOENT;
      // The kernel refuses an interface that a driver holds.
      if (s.hostDrivers[device].count(interface)) return -EBUSY;
      // Claiming again through the same descriptor succeeds and changes nothing.
      s.claimed[fd].insert(interface);
      return 0;
    }
    // Counts this descriptor's pending, reapable and held URBs before releasing: two pending and
    // one reapable record 3. The count is recorded even when the interface was not claimed and the
    // release fails -EINVAL.
    case USBDEVFS_RELEASEINTERFACE: {
      size_t outstanding = s.completed[fd].size();
      for (const UrbState::Pending& p : s.pending) outstanding += p.fd == fd;
      for (const auto& h : s.held) outstanding += h.first == fd;
      s.outstandingAtRelease[device].push_back(outstanding);
      unsigned interface = *static_cast<unsigned*>(argument);
      return s.claimed[fd].erase(interface) ? 0 : -EINVAL;
    }
    // The descriptor's own claim is reported as "usbfs" ahead of any host driver; an interface
    // with neither gives -ENODATA.
    case USBDEVFS_GETDRIVER: {
      usbdevfs_getdriver* query = static_cast<usbdevfs_getdriver*>(argument);
      if (query->interface >= interfaces) return -EINVAL;
      if (s.claimed[fd].count(query->interface)) {
        snprintf(query->driver, sizeof query->driver, "usbfs");
        return 0;
      }
      auto driver = s.hostDrivers[device].find(query->interface);
      if (driver == s.hostDrivers[device].end()) return -ENODATA;
      snprintf(query->driver, sizeof query->driver, "%s", driver->second.c_str());
      return 0;
    }
    case USBDEVFS_IOCTL: {
      const usbdevfs_ioctl* command = static_cast<const usbdevfs_ioctl*>(argument);
      // Only the DISCONNECT sub-request is handled: it unbinds the interface's host driver, or
      // gives -ENODATA when there is none.
      if (command->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT)) return -ENOTTY;
      return s.hostDrivers[device].erase(static_cast<unsigned>(command->ifno)) ? 0 : -ENODATA;
    }
    // Recorded before validation, so refused requests show up in streamsRequests() too; fewer than
    // 2 streams or no endpoints is -EINVAL, and a device without a model refuses.
    case USBDEVFS_ALLOC_STREAMS: {
      const usbdevfs_streams* streams = static_cast<const usbdevfs_streams*>(argument);
      s.streams.push_back(StreamsRequest{device, true, streams->num_streams,
                                         std::vector<uint8_t>(streams->eps, streams->eps + streams->num_eps)});
      if (streams->num_eps == 0 || streams->num_streams < 2) return -EINVAL;
      return modelIt == s.models.end() ? -EINVAL : modelIt->second->allocStreams(streams->num_streams);
    }
    case USBDEVFS_FREE_STREAMS: {
      const usbdevfs_streams* streams = static_cast<const usbdevfs_streams*>(argument);
      s.streams.push_back(StreamsRequest{device, false, streams->num_streams,
                                         std::vector<uint8_t>(streams->eps, streams->eps + streams->num_eps)});
      // Freeing is recorded and succeeds for any nonempty endpoint list.
      return streams->num_eps == 0 ? -EINVAL : 0;
    }
    case USBDEVFS_GET_CAPABILITIES:
      *static_cast<uint32_t*>(argument) = kCapabilities | (s.mmapCapable[device] ? USBDEVFS_CAP_MMAP : 0);
      return 0;
    default:
      return -ENOTTY;
  }
}

}  // namespace simbus
