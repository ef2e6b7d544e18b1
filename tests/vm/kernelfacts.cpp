/*
 * Gathers observations of how the kernel's USB sysfs attributes, usbfs device nodes and uevent
 * netlink sockets behave, recording each as a string in a Facts map under a slash-separated key.
 * Every system call goes through usbSys, whose calls report errors as negative errno values. A
 * failure is stored as "!" plus the errno name, so each fact reads either as a value or as an
 * error. Probes that change device state run in a fixed order and undo it at the end: interface 0
 * is detached from its driver and claimed, then released and reconnected. cycleFacts ties the
 * parts together: it waits for a device's bind uevent, records and holds the device, waits for its
 * removal, then checks the held descriptors.
 */
#include "tests/vm/kernelfacts.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ovusbd/usb/usbsys.h"

namespace vmfacts {

namespace {

// Size of every read here; readOnce records just what one read of this size returns.
constexpr size_t kBigBuffer = 65536;
const char kDevices[] = "/sys/bus/usb/devices/";

// Error facts are "!" plus the errno name, e.g. failed(ENOENT) gives "!ENOENT"; nodePathOf tests
// the leading '!' to spot them.
std::string failed(int error) { return "!" + errnoName(error); }

// One read(2) of up to 64 KiB from a fresh descriptor: what a reader that
// trusts a single read gets.
std::string readOnce(const std::string& path) {
  int fd = usbSys->open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return failed(-fd);
  std::vector<char> buffer(kBigBuffer);
  ssize_t n = usbSys->read(fd, buffer.data(), buffer.size());
  usbSys->close(fd);
  // usbSys returns -errno from read, so the sign is flipped back for the name.
  if (n < 0) return failed(static_cast<int>(-n));
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// Reads to the end; firstRead gets the size of the first read.
int readAll(const std::string& path, std::string* content, ssize_t* firstRead) {
  // Returns 0, or the negative error from open or read; content holds everything up to end of
  // file.
  int fd = usbSys->open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return fd;
  std::vector<char> buffer(kBigBuffer);
  content->clear();
  *firstRead = -1;
  for (;;) {
    ssize_t n = usbSys->read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      usbSys->close(fd);
      return static_cast<int>(n);
    }
    // The first read's size is kept even when it is 0, so an empty attribute gives firstRead 0 and
    // empty content.
    if (*firstRead < 0) *firstRead = n;
    if (n == 0) break;
    content->append(buffer.data(), static_cast<size_t>(n));
  }
  usbSys->close(fd);
  return 0;
}

std::string statSize(const std::string& path) {
  struct stat status;
  int result = usbSys->stat(path.c_str(), &status);
  if (result < 0) return failed(-result);
  return std::to_string(static_cast<long long>(status.st_size));
}

// Only the open is tried and nothing is written, so the fact shows whether the attribute accepts
// write access at all.
std::string openForWriting(const std::string& path) {
  int fd = usbSys->open(path.c_str(), O_WRONLY, 0);
  if (fd < 0) return failed(-fd);
  usbSys->close(fd);
  return "ok";
}

// The device descriptor then wTotalLength bytes per configuration, nothing
// else: "1" when the attribute is laid out so.
std::string descriptorsWellFormed(const std::string& bytes) {
  // The device descriptor header must be 18 bytes long with type 1. Each configuration must have
  // type 2 at offset+1, and its little-endian wTotalLength at offset+2 is the stride to the next
  // one; e.g. one configuration of total 32 requires exactly 50 bytes. A total under 9, a
  // truncated header or any surplus or missing byte gives "0".
  if (bytes.size() < 18 || bytes[0] != 18 || bytes[1] != 1) return "0";
  size_t offset = 18;
  unsigned configurations = static_cast<uint8_t>(bytes[17]);
  for (unsigned i = 0; i < configurations; ++i) {
    if (offset + 4 > bytes.size() || bytes[offset + 1] != 2) return "0";
    size_t total = static_cast<uint8_t>(bytes[offset + 2]) | static_cast<uint8_t>(bytes[offset + 3]) << 8;
    if (total < 9) return "0";
    offset += total;
  }
  return offset == bytes.size() ? "1" : "0";
}

// listDirectory callback: appends each name to the vector passed as context, and returns 0 for
// every name.
int collectName(void* context, const char* name) {
  static_cast<std::vector<std::string>*>(context)->push_back(name);
  return 0;
}

// Interface entries are the device name plus ":config.interface", so a prefix match on base + ":"
// picks them out; e.g. "1-1" finds "1-1:1.0", while "usb2" becomes "2-0" and finds "2-0:1.0".
std::vector<std::string> interfacesOf(const std::string& name) {
  std::vector<std::string> entries, interfaces;
  usbSys->listDirectory(kDevices, collectName, &entries);
  // Root hub "usbN" has interface "N-0:1.0".
  std::string base = name.rfind("usb", 0) == 0 ? name.substr(3) + "-0" : name;
  for (const std::string& entry : entries) {
    if (entry.rfind(base + ":", 0) == 0) interfaces.push_back(entry);
  }
  return interfaces;
}

std::string nodePathOf(const std::string& name) {
  std::string bus = readOnce(kDevices + name + "/busnum");
  std::string dev = readOnce(kDevices + name + "/devnum");
  // A read error (leading '!') or an empty value gives an empty path; callers then pass it to open
  // or stat, or count it as ENOENT.
  if (bus.empty() || bus[0] == '!' || dev.empty() || dev[0] == '!') return "";
  char path[64];
  // Bus 1, device 3 give /dev/bus/usb/001/003; atoi stops at the attribute's trailing newline.
  snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", atoi(bus.c_str()), atoi(dev.c_str()));
  return path;
}

std::string ioctlResult(int result) { return result < 0 ? failed(-result) : "ok"; }

// Names the set poll bits joined by '|', e.g. POLLOUT with POLLHUP gives "POLLOUT|POLLHUP", and no
// bits gives "0".
std::string pollText(short revents) {
  std::string text;
  const struct {
    short bit;
    const char* name;
  } bits[] = {{POLLIN, "POLLIN"}, {POLLOUT, "POLLOUT"}, {POLLERR, "POLLERR"}, {POLLHUP, "POLLHUP"}, {POLLNVAL, "POLLNVAL"}};
  for (const auto& bit : bits) {
    if (revents & bit.bit) text += (text.empty() ? "" : "|") + std::string(bit.name);
  }
  return text.empty() ? "0" : text;
}

// Monotonic milliseconds, so the deadlines here are unaffected by changes to the wall clock.
long long nowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// "KEY=value" fields of a kernel datagram ("action@devpath\0KEY=value\0...").
std::string field(const std::string& datagram, const std::string& key) {
  // Walks the NUL-separated entries; an entry matches only if it begins with key and '=', so
  // "DEVPATH" does not match "DEVPATH_OLD=". The first match wins, and a missing key gives an
  // empty string, the same as an empty value.
  size_t start = 0;
  while (start < datagram.size()) {
    size_t end = datagram.find('\0', start);
    if (end == std::string::npos) end = datagram.size();
    if (datagram.compare(start, key.size() + 1, key + "=") == 0) {
      return datagram.substr(start + key.size() + 1, end - start - key.size() - 1);
    }
    start = end + 1;
  }
  return "";
}

// Takes interface 0 from its host driver, if one is bound, and claims it.
int takeInterface(int fd) {
  // The disconnect's result is not checked, so an interface with no driver still goes on to the
  // claim, whose result (0 or a negative errno) is returned.
  struct usbdevfs_ioctl command;
  memset(&command, 0, sizeof command);
  command.ifno = 0;
  command.ioctl_code = USBDEVFS_DISCONNECT;
  usbSys->ioctl(fd, USBDEVFS_IOCTL, &command);
  unsigned interface = 0;
  return usbSys->ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface);
}

// Releases interface 0 and lets its host driver bind again.
void giveBackInterface(int fd) {
  // Undoes takeInterface in reverse order; neither result is checked.
  unsigned interface = 0;
  usbSys->ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
  struct usbdevfs_ioctl command;
  memset(&command, 0, sizeof command);
  command.ifno = 0;
  command.ioctl_code = USBDEVFS_CONNECT;
  usbSys->ioctl(fd, USBDEVFS_IOCTL, &command);
}

// Reaps one URB, waiting up to timeoutMs for one to be done: usbfs signals
// a reapable URB as POLLOUT.
int reapWithin(int fd, int timeoutMs, struct usbdevfs_urb** done) {
  // Tries a non-blocking reap first and, on EAGAIN, polls for the time left and tries again.
  // Returns 0 with *done set, or the last negative error, which is -EAGAIN once the deadline has
  // passed.
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    int result = usbSys->ioctl(fd, USBDEVFS_REAPURBNDELAY, done);
    long long left = deadline - nowMs();
    if (result != -EAGAIN || left <= 0) return result;
    struct pollfd entry = {fd, POLLOUT, 0};
    usbSys->poll(&entry, 1, static_cast<int>(left));
  }
}

void prepareUrb(struct usbdevfs_urb* urb, unsigned char type, uint8_t endpoint, void* buffer, int length,
                unsigned flags) {
  // Zeroing first leaves every field not set here, status and actual_length included, at zero.
  memset(urb, 0, sizeof *urb);
  urb->type = type;
  urb->endpoint = endpoint;
  urb->buffer = buffer;
  urb->buffer_length = length;
  urb->flags = flags;
}

// E.g. "0 36" for a transfer that finished with 36 bytes.
std::string statusAndLength(const struct usbdevfs_urb& urb) {
  return std::to_string(urb.status) + " " + std::to_string(urb.actual_length);
}

// Bulk-only transport: a command block wrapper for INQUIRY with 36 bytes
// of data in, and the check of the 13-byte status wrapper answering it
// ("USBS", the same tag): its bCSWStatus, or "bad".
void inquiryCbw(uint8_t cbw[31], uint32_t tag) {
  // The wrapper's fields by offset: signature, tag (host byte order, matched the same way in
  // cswResult), transfer length 36 in its low byte, 0x80 for data in, command length 6. Then comes
  // the six-byte command at offset 15, with its allocation length at byte 19.
  memset(cbw, 0, 31);
  memcpy(cbw, "USBC", 4);
  memcpy(cbw + 4, &tag, 4);
  cbw[8] = 36;     // dCBWDataTransferLength
  cbw[12] = 0x80;  // data in
  cbw[14] = 6;     // bCBWCBLength
  cbw[15] = 0x12;  // INQUIRY
  cbw[19] = 36;    // allocation length
}

// A valid wrapper is exactly 13 bytes, with the signature and the same tag; its status byte 12
// comes back as a number.
std::string cswResult(const uint8_t* csw, int length, uint32_t tag) {
  if (length != 13 || memcmp(csw, "USBS", 4) != 0 || memcmp(csw + 4, &tag, 4) != 0) return "bad";
  return std::to_string(csw[12]);
}

// One INQUIRY on the bulk endpoints; the data URB asks for 512 bytes with
// dataFlags. Both IN URBs are submitted before any is reaped when
// statusUpFront, else the status URB follows the data URB's reap. Facts
// under "urb/PREFIX-...".
void inquiryExchange(int fd, uint32_t tag, unsigned dataFlags, bool statusUpFront, const std::string& prefix,
                     Facts* out) {
  // Submits the command and data URBs, plus the status URB when statusUpFront, then reaps until
  // all of them are back, recording the order in which the IN URBs complete. In sequential mode
  // the status URB is submitted only after the data URB is reaped, and then reaped in a step of
  // its own. Any URB still marked submitted after a failure is discarded and reaped before
  // returning. Facts for the transfers are written only when every step succeeded.
  uint8_t cbw[31];
  inquiryCbw(cbw, tag);
  // Static: an URB the kernel did not give back may write here until the
  // descriptor is closed.
  static uint8_t data[512], csw[512];
  memset(data, 0, sizeof data);
  memset(csw, 0, sizeof csw);
  struct usbdevfs_urb urbs[3];
  const char* const labels[] = {"command", "data", "status"};
  prepareUrb(&urbs[0], USBDEVFS_URB_TYPE_BULK, 0x02, cbw, sizeof cbw, 0);
  prepareUrb(&urbs[1], USBDEVFS_URB_TYPE_BULK, 0x81, data, sizeof data, dataFlags);
  // Up front, the status URB gets a 512-byte buffer like the data URB; in sequential mode, exactly
  // the wrapper's 13 bytes.
  prepareUrb(&urbs[2], USBDEVFS_URB_TYPE_BULK, 0x81, csw, statusUpFront ? 512 : 13, 0);
  bool submitted[3] = {false, false, false};
  auto submit = [&](int i) {
    int result = usbSys->ioctl(fd, USBDEVFS_SUBMITURB, &urbs[i]);
    submitted[i] = result == 0;
    if (result < 0) (*out)["urb/" + prefix + "-submit"] = failed(-result);
    return result == 0;
  };
  std::string order;
  // Short-circuiting stops at the first failed submit, so later URBs stay unsubmitted and are
  // never reaped.
  bool ok = submit(0) && submit(1) && (!statusUpFront || submit(2));
  for (int reaped = 0; ok && reaped < (statusUpFront ? 3 : 2);) {
    struct usbdevfs_urb* done = nullptr;
    int result = reapWithin(fd, 10000, &done);
    if (result < 0) {
      (*out)["urb/" + prefix + "-reap"] = failed(-result);
      ok = false;
      break;
    }
    // The reaped pointer points into urbs, so its offset is the index: 0 command, 1 data, 2
    // status.
    int i = static_cast<int>(done - urbs);
    submitted[i] = false;
    ++reaped;
    // Only the IN URBs enter the order, e.g. "data status" when the data URB completes first.
    if (i > 0) order += (order.empty() ? "" : " ") + std::string(labels[i]);
    // In sequential mode the loop reaps two URBs (command and data); the status reap follows
    // below.
    if (i == 1 && !statusUpFront) ok = submit(2);
  }
  if (!statusUpFront && ok) {
    struct usbdevfs_urb* done = nullptr;
    int result = reapWithin(fd, 10000, &done);
    if (result < 0) {
      (*out)["urb/" + prefix + "-reap"] = failed(-result);
      ok = false;
    } else {
      submitted[2] = false;
    }
  }
  // Clearing submitted[] on each reap leaves only the URBs that are still in flight.
  for (int i = 0; i < 3; ++i) {
    if (!submitted[i]) continue;
    // Take back what is still in flight before the interface goes.
    usbSys->ioctl(fd, USBDEVFS_DISCARDURB, &urbs[i]);
    struct usbdevfs_urb* done = nullptr;
    reapWithin(fd, 5000, &done);
  }
  if (!ok) return;
  if (statusUpFront) (*out)["urb/" + prefix + "-reap-order"] = order;
  (*out)["urb/" + prefix + "-command"] = statusAndLength(urbs[0]);
  (*out)["urb/" + prefix + "-data"] = statusAndLength(urbs[1]);
  (*out)["urb/" + prefix + "-status"] = statusAndLength(urbs[2]);
  (*out)["urb/" + prefix + "-csw"] = cswResult(csw, urbs[2].actual_length, tag);
}

}  // namespace

// Makes bytes printable in a form unescape reverses: newline as \n, NUL as \0, printable ASCII
// other than space and backslash as itself, and everything else as \xHH. E.g. "a b\" becomes
// "a\x20b\x5c".
std::string escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (c > ' ' && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Reverses escape; returns false on a trailing backslash or an unknown escape. \x needs two more
// characters, checked by i + 2 < text.size().
bool unescape(const std::string& text, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) return false;
    if (text[i] == 'n') {
      bytes->push_back('\n');
    } else if (text[i] == '0') {
      bytes->push_back('\0');
    } else if (text[i] == 'x' && i + 2 < text.size()) {
      bytes->push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string errnoName(int error) {
  // Any value not listed becomes "E" plus the number, e.g. 999 gives "E999".
  switch (error) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    case EAGAIN: return "EAGAIN";
    case EACCES: return "EACCES";
    case EBUSY: return "EBUSY";
    case ENODEV: return "ENODEV";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case EPIPE: return "EPIPE";
    case ENODATA: return "ENODATA";
    case ENOTSOCK: return "ENOTSOCK";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EEXIST: return "EEXIST";
    case ENOSYS: return "ENOSYS";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "E" + std::to_string(error);
  }
}

// Reads each listed attribute once, then reads the descriptors attribute to the end. For
// descriptors it records the first read's size, the total, whether one read got it all, its first
// two bytes in hex and the layout check. It then compares the stat sizes of descriptors and speed,
// tries opening speed for writing, and stats the /dev node for its type and major:minor. Last come
// the class attributes of each interface found by name prefix.
void deviceFacts(const std::string& name, Facts* out) {
  std::string dir = kDevices + name;
  static const char* const attributes[] = {
      "speed",     "version",    "busnum",        "devnum",           "devpath",         "idVendor",
      "idProduct", "bcdDevice",  "bDeviceClass",  "bDeviceSubClass",  "bDeviceProtocol", "bNumInterfaces",
      "bConfigurationValue",     "bMaxPacketSize0", "bNumConfigurations", "maxchild",   "manufacturer",
      "product",   "serial",     "uevent"};
  for (const char* attribute : attributes) (*out)[name + "/attr/" + attribute] = readOnce(dir + "/" + attribute);

  std::string descriptors;
  ssize_t first = 0;
  int result = readAll(dir + "/descriptors", &descriptors, &first);
  if (result < 0) {
    (*out)[name + "/descriptors/read"] = failed(-result);
  } else {
    (*out)[name + "/descriptors/firstread"] = std::to_string(first);
    (*out)[name + "/descriptors/total"] = std::to_string(descriptors.size());
    (*out)[name + "/descriptors/onepass"] = static_cast<size_t>(first) == descriptors.size() ? "1" : "0";
    char head[8] = "";
    if (descriptors.size() >= 2) {
      // A device descriptor starting with 18 and 1 (as descriptorsWellFormed requires) gives
      // "1201".
      snprintf(head, sizeof head, "%02x%02x", static_cast<uint8_t>(descriptors[0]), static_cast<uint8_t>(descriptors[1]));
    }
    (*out)[name + "/descriptors/head"] = head;
    (*out)[name + "/descriptors/wellformed"] = descriptorsWellFormed(descriptors);
  }
  (*out)[name + "/descriptors/stat"] = statSize(dir + "/descriptors");
  (*out)[name + "/speed/stat"] = statSize(dir + "/speed");
  (*out)[name + "/speed/openwrite"] = openForWriting(dir + "/speed");

  std::string node = nodePathOf(name);
  struct stat status;
  // An empty node path counts as ENOENT without calling stat.
  int nodeResult = node.empty() ? -ENOENT : usbSys->stat(node.c_str(), &status);
  if (nodeResult < 0) {
    (*out)[name + "/node"] = failed(-nodeResult);
  } else {
    char text[64];
    snprintf(text, sizeof text, "%s %u:%u", S_ISCHR(status.st_mode) ? "char" : "other", major(status.st_rdev),
             minor(status.st_rdev));
    (*out)[name + "/node"] = text;
  }

  for (const std::string& interface : interfacesOf(name)) {
    std::string idir = kDevices + interface;
    for (const char* attribute :
         {"uevent", "bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol", "bInterfaceNumber"}) {
      (*out)[interface + "/attr/" + attribute] = readOnce(idir + "/" + attribute);
    }
  }
}

// Records the first read's size and the total for any file, or the open or read error under
// firstread.
void readFacts(const std::string& path, const std::string& prefix, Facts* out) {
  std::string content;
  ssize_t first = 0;
  int result = readAll(path, &content, &first);
  if (result < 0) {
    (*out)[prefix + "/firstread"] = failed(-result);
    return;
  }
  (*out)[prefix + "/firstread"] = std::to_string(first);
  (*out)[prefix + "/total"] = std::to_string(content.size());
}

// Runs ioctls on the device node in a fixed order, where later steps depend on earlier ones. First
// come queries and claims while interface 0 has its driver: interfaces 7 and 200, a release of an
// unclaimed interface, connectinfo and an unknown request. Then the driver is disconnected twice,
// the free interface is claimed twice, released, and the driver reconnected. Each result is "ok",
// an error fact, or for getdriver the driver's name.
void usbfsFacts(const std::string& name, Facts* out) {
  std::string node = nodePathOf(name);
  int fd = usbSys->open(node.c_str(), O_RDWR, 0);
  (*out)["usbfs/open"] = fd < 0 ? failed(-fd) : "ok";
  if (fd < 0) return;
  auto getDriver = [fd](unsigned interface) {
    struct usbdevfs_getdriver query;
    memset(&query, 0, sizeof query);
    query.interface = interface;
    int result = usbSys->ioctl(fd, USBDEVFS_GETDRIVER, &query);
    return result < 0 ? failed(-result) : std::string(query.driver);
  };
  auto claim = [fd](unsigned interface) {
    return ioctlResult(usbSys->ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface));
  };
  auto release = [fd](unsigned interface) {
    return ioctlResult(usbSys->ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface));
  };
  auto perInterface = [fd](int code) {
    struct usbdevfs_ioctl command;
    memset(&command, 0, sizeof command);
    command.ifno = 0;
    command.ioctl_code = code;
    return ioctlResult(usbSys->ioctl(fd, USBDEVFS_IOCTL, &command));
  };
  (*out)["usbfs/getdriver-bound"] = getDriver(0);
  (*out)["usbfs/getdriver-missing"] = getDriver(7);
  (*out)["usbfs/claim-bound"] = claim(0);
  (*out)["usbfs/claim-missing"] = claim(7);
  (*out)["usbfs/claim-out-of-range"] = claim(200);
  (*out)["usbfs/release-unclaimed"] = release(0);
  struct usbdevfs_connectinfo info;
  memset(&info, 0, sizeof info);
  (*out)["usbfs/connectinfo"] = ioctlResult(usbSys->ioctl(fd, USBDEVFS_CONNECTINFO, &info));
  (*out)["usbfs/unknown-request"] = ioctlResult(usbSys->ioctl(fd, _IO('U', 0xf0), nullptr));
  (*out)["usbfs/disconnect"] = perInterface(USBDEVFS_DISCONNECT);
  (*out)["usbfs/getdriver-unbound"] = getDriver(0);
  (*out)["usbfs/disconnect-unbound"] = perInterface(USBDEVFS_DISCONNECT);
  (*out)["usbfs/claim-free"] = claim(0);
  (*out)["usbfs/claim-again"] = claim(0);
  (*out)["usbfs/getdriver-claimed"] = getDriver(0);
  (*out)["usbfs/release-claimed"] = release(0);
  // Hand the interface back to its host driver.
  (*out)["usbfs/connect"] = perInterface(USBDEVFS_CONNECT);
  (*out)["usbfs/getdriver-reconnected"] = getDriver(0);
  // The descriptor is closed only after the reconnect, so the device is left with its driver bound
  // as before.
  usbSys->close(fd);
}

namespace {

// MemFree in KiB from /proc/meminfo, or -1 if the file or the line is missing.
long memFreeKiB() {
  FILE* f = fopen("/proc/meminfo", "r");
  if (!f) return -1;
  char line[128];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "MemFree: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

}  // namespace

// Maps the usbfs node 32 times at each length and measures how far MemFree drops, to infer the
// block the kernel allocates per mapping. The drop in KiB times 1024, divided by 32, gives bytes
// per mapping, rounded up to a power of two from 4096. E.g. a 2112 KiB drop gives 67584 bytes
// each, and block doubles to 65536, where 65536*3/2 = 98304 is no longer below 67584.
void mapBlockFacts(const std::string& name, Facts* out) {
  std::string node = nodePathOf(name);
  int fd = usbSys->open(node.c_str(), O_RDWR, 0);
  if (fd < 0) {
    (*out)["mapblock/open"] = failed(-fd);
    return;
  }
  constexpr int kMappings = 32;
  for (size_t length : {size_t(65536), size_t(65536 + 4096)}) {
    const std::string key = "mapblock/" + std::to_string(length);
    std::vector<void*> mappings;
    const long before = memFreeKiB();
    int result = 0;
    // Stops at the first failed mmap; the mappings made so far are unmapped below before the error
    // is recorded.
    while (result == 0 && mappings.size() < size_t(kMappings)) {
      void* mapped = nullptr;
      result = usbSys->mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0, &mapped);
      if (result == 0) mappings.push_back(mapped);
    }
    const long during = memFreeKiB();
    for (void* mapped : mappings) usbSys->munmap(mapped, length);
    if (result < 0) {
      (*out)[key] = failed(-result);
      continue;
    }
    const long per = (before - during) * 1024 / kMappings;
    long block = 4096;
    while (block * 3 / 2 < per) block *= 2;
    (*out)[key] = std::to_string(block);
  }
  usbSys->close(fd);
}

// Detaches and claims interface 0, then keeps an 8-byte interrupt URB on endpoint 0x81 in flight
// until a matching report arrives or timeoutMs passes, resubmitting after each report that does
// not match. step("submitted") is called once the first URB is queued. The buffer is refilled with
// 0xee before each submit. On a miss the URB in flight is discarded and reaped, and in every case
// the interface is released and its driver reconnected.
void interruptFacts(const std::string& name, uint8_t keyCode, int timeoutMs,
                    const std::function<void(const char* step)>& step, Facts* out) {
  std::string node = nodePathOf(name);
  int fd = usbSys->open(node.c_str(), O_RDWR, 0);
  (*out)["interrupt/open"] = fd < 0 ? failed(-fd) : "ok";
  if (fd < 0) return;
  struct usbdevfs_ioctl command;
  memset(&command, 0, sizeof command);
  command.ifno = 0;
  command.ioctl_code = USBDEVFS_DISCONNECT;
  usbSys->ioctl(fd, USBDEVFS_IOCTL, &command);
  unsigned interface = 0;
  (*out)["interrupt/claim"] = ioctlResult(usbSys->ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface));
  uint8_t buffer[8];
  struct usbdevfs_urb urb;
  auto submit = [&] {
    memset(&urb, 0, sizeof urb);
    memset(buffer, 0xee, sizeof buffer);
    urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    urb.endpoint = 0x81;
    urb.buffer = buffer;
    urb.buffer_length = sizeof buffer;
    return usbSys->ioctl(fd, USBDEVFS_SUBMITURB, &urb);
  };
  int result = submit();
  (*out)["interrupt/submit"] = ioctlResult(result);
  if (result == 0) {
    step("submitted");
    long long deadline = nowMs() + timeoutMs;
    bool found = false;
    while (!found && nowMs() < deadline) {
      // usbfs signals a reapable URB as POLLOUT.
      struct pollfd entry = {fd, POLLOUT, 0};
      // max(1, ...) keeps the timeout positive, since 0 would make poll return at once.
      int ready = usbSys->poll(&entry, 1, static_cast<int>(std::max(1LL, deadline - nowMs())));
      if (ready <= 0) continue;
      struct usbdevfs_urb* done = nullptr;
      result = usbSys->ioctl(fd, USBDEVFS_REAPURBNDELAY, &done);
      if (result < 0) {
        (*out)["interrupt/reap"] = failed(-result);
        break;
      }
      (*out)["interrupt/status"] = std::to_string(done->status);
      (*out)["interrupt/length"] = std::to_string(done->actual_length);
      // Only a successful report of at least 3 bytes whose byte 2 equals keyCode counts; any other
      // report is resubmitted.
      found = done->status == 0 && done->actual_length >= 3 && buffer[2] == keyCode;
      if (found) {
        // Two hex digits per received byte, e.g. 00 00 04 gives "000004"; snprintf with size 3
        // writes the pair plus a NUL that the next pair overwrites.
        char hex[3 * sizeof buffer + 1] = "";
        for (int i = 0; i < done->actual_length && i < static_cast<int>(sizeof buffer); ++i) {
          snprintf(hex + 2 * i, 3, "%02x", buffer[i]);
        }
        (*out)["interrupt/report"] = hex;
      } else if (submit() < 0) {
        break;
      }
    }
    if (!found) {
      // Take back the URB still in flight before the interface goes.
      usbSys->ioctl(fd, USBDEVFS_DISCARDURB, &urb);
      struct usbdevfs_urb* done = nullptr;
      // After the discard the URB is given back, so this blocking reap collects it.
      usbSys->ioctl(fd, USBDEVFS_REAPURB, &done);
      (*out)["interrupt/report"] = "none";
    }
  }
  usbSys->ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
  command.ioctl_code = USBDEVFS_CONNECT;
  usbSys->ioctl(fd, USBDEVFS_IOCTL, &command);
  usbSys->close(fd);
}

// On the storage device it records a non-blocking reap with nothing submitted, then runs two
// INQUIRY exchanges. The first submits every URB up front. The second is sequential, with
// SHORT_NOT_OK on the data URB, whose 512-byte request exceeds the 36 the command asks for; tags 1
// and 2 keep the two exchanges apart. On the keyboard it submits an interrupt URB and records a
// reap while it is pending, its discard, the discarded URB's status and length, and a second
// discard after the reap. Each interface is given back even when its claim failed.
void urbFacts(const std::string& storage, const std::string& keyboard, Facts* out) {
  int fd = usbSys->open(nodePathOf(storage).c_str(), O_RDWR, 0);
  (*out)["urb/storage-open"] = fd < 0 ? failed(-fd) : "ok";
  if (fd >= 0) {
    int result = takeInterface(fd);
    (*out)["urb/storage-claim"] = ioctlResult(result);
    if (result == 0) {
      struct usbdevfs_urb* done = nullptr;
      (*out)["urb/storage-reap-idle"] = ioctlResult(usbSys->ioctl(fd, USBDEVFS_REAPURBNDELAY, &done));
      inquiryExchange(fd, 1, 0, true, "inquiry", out);
      inquiryExchange(fd, 2, USBDEVFS_URB_SHORT_NOT_OK, false, "short-not-ok", out);
    }
    giveBackInterface(fd);
    usbSys->close(fd);
  }

  fd = usbSys->open(nodePathOf(keyboard).c_str(), O_RDWR, 0);
  (*out)["urb/keyboard-open"] = fd < 0 ? failed(-fd) : "ok";
  if (fd < 0) return;
  int result = takeInterface(fd);
  (*out)["urb/keyboard-claim"] = ioctlResult(result);
  if (result == 0) {
    uint8_t report[8];
    struct usbdevfs_urb urb;
    prepareUrb(&urb, USBDEVFS_URB_TYPE_INTERRUPT, 0x81, report, sizeof report, 0);
    result = usbSys->ioctl(fd, USBDEVFS_SUBMITURB, &urb);
    (*out)["urb/interrupt-submit"] = ioctlResult(result);
    if (result == 0) {
      struct usbdevfs_urb* done = nullptr;
      (*out)["urb/interrupt-reap-pending"] = ioctlResult(usbSys->ioctl(fd, USBDEVFS_REAPURBNDELAY, &done));
      (*out)["urb/discard"] = ioctlResult(usbSys->ioctl(fd, USBDEVFS_DISCARDURB, &urb));
      result = reapWithin(fd, 5000, &done);
      (*out)["urb/discarded"] = result < 0 ? failed(-result) : statusAndLength(*done);
      (*out)["urb/discard-reaped"] = ioctlResult(usbSys->ioctl(fd, USBDEVFS_DISCARDURB, &urb));
    }
  }
  giveBackInterface(fd);
  usbSys->close(fd);
}

namespace {

// Writes the text to a sysfs file: "ok", or the error.
std::string writeText(const std::string& path, const std::string& text) {
  // A write that takes fewer bytes than given returns "short".
  int fd = usbSys->open(path.c_str(), O_WRONLY, 0);
  if (fd < 0) return failed(-fd);
  ssize_t written = usbSys->write(fd, text.data(), text.size());
  usbSys->close(fd);
  if (written < 0) return failed(static_cast<int>(-written));
  return written == static_cast<ssize_t>(text.size()) ? "ok" : "short";
}

std::string linkTarget(const std::string& path) {
  char target[512];
  ssize_t length = usbSys->readlink(path.c_str(), target, sizeof target);
  // readlink does not add a NUL, so the returned length builds the string; a target of 512 bytes
  // or more comes back cut to 512.
  return length < 0 ? failed(static_cast<int>(-length)) : std::string(target, static_cast<size_t>(length));
}

}  // namespace

// Keeps a descriptor open on the node while the device is unbound from the usb driver through
// sysfs. It records how that old descriptor answers a claim of interface 7, a reap and a poll,
// along with the configuration value, the driver link and whether a fresh open works. It then
// binds the device back and repeats the claim and poll on the old descriptor, and the claim on the
// fresh one.
void revokeFacts(const std::string& name, Facts* out) {
  const std::string node = nodePathOf(name), dir = kDevices + name;
  int old = usbSys->open(node.c_str(), O_RDWR, 0);
  (*out)["revoked/open"] = old < 0 ? failed(-old) : "ok";
  if (old < 0) return;
  auto claimMissing = [](int fd) {
    unsigned interface = 7;
    return ioctlResult(usbSys->ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface));
  };
  (*out)["revoked/unbind"] = writeText("/sys/bus/usb/drivers/usb/unbind", name);
  (*out)["revoked/old-claim-missing"] = claimMissing(old);
  usbdevfs_urb* urb = nullptr;
  (*out)["revoked/old-reap"] = ioctlResult(usbSys->ioctl(old, USBDEVFS_REAPURBNDELAY, &urb));
  struct pollfd entry = {old, POLLOUT, 0};
  // A zero timeout only samples the current revents.
  int ready = usbSys->poll(&entry, 1, 0);
  (*out)["revoked/old-poll"] = ready < 0 ? failed(-ready) : pollText(entry.revents);
  (*out)["revoked/configuration"] = readOnce(dir + "/bConfigurationValue");
  (*out)["revoked/driver"] = linkTarget(dir + "/driver");
  // Opened while the device is unbound, so the fact shows whether the node can be opened in that
  // state.
  int fresh = usbSys->open(node.c_str(), O_RDWR, 0);
  (*out)["revoked/new-open"] = fresh < 0 ? failed(-fresh) : "ok";
  (*out)["rebound/bind"] = writeText("/sys/bus/usb/drivers/usb/bind", name);
  (*out)["rebound/configuration"] = readOnce(dir + "/bConfigurationValue");
  (*out)["rebound/driver"] = linkTarget(dir + "/driver");
  (*out)["rebound/old-claim-missing"] = claimMissing(old);
  entry = {old, POLLOUT, 0};
  ready = usbSys->poll(&entry, 1, 0);
  (*out)["rebound/old-poll"] = ready < 0 ? failed(-ready) : pollText(entry.revents);
  if (fresh >= 0) {
    (*out)["rebound/new-claim-missing"] = claimMissing(fresh);
    usbSys->close(fresh);
  }
  usbSys->close(old);
}

// Opens and keeps the speed attribute and the device node, then makes a second character node at
// stalePath with the same device number, replacing any file already there. Held keeps the
// descriptors and paths for afterRemoval, which closes and removes them.
void holdDevice(const std::string& name, const std::string& stalePath, Held* held, Facts* out) {
  held->name = name;
  held->sysfsPath = kDevices + name;
  held->attributePath = held->sysfsPath + "/speed";
  held->nodePath = nodePathOf(name);
  held->stalePath = stalePath;
  held->attributeFd = usbSys->open(held->attributePath.c_str(), O_RDONLY, 0);
  (*out)["held/attribute"] = held->attributeFd < 0 ? failed(-held->attributeFd) : "ok";
  held->nodeFd = usbSys->open(held->nodePath.c_str(), O_RDWR, 0);
  (*out)["held/node"] = held->nodeFd < 0 ? failed(-held->nodeFd) : "ok";
  struct stat status;
  int result = usbSys->stat(held->nodePath.c_str(), &status);
  if (result == 0) {
    usbSys->unlink(stalePath.c_str());
    result = usbSys->mknod(stalePath.c_str(), S_IFCHR | 0600, status.st_rdev);
  }
  (*out)["held/stale"] = ioctlResult(result);
}

// Only ENOENT counts as gone; any other stat error reads as still present.
bool deviceGone(const std::string& name) {
  struct stat status;
  return usbSys->stat((kDevices + name).c_str(), &status) == -ENOENT;
}

// Runs once the device has gone: reads from the held attribute descriptor, then polls and queries
// the held node descriptor. It then opens the copied node and the original node path, and stats
// the sysfs directory. Each held descriptor is closed and set to -1, and the copied node is
// unlinked.
void afterRemoval(Held* held, Facts* out) {
  if (held->attributeFd >= 0) {
    char buffer[64];
    ssize_t n = usbSys->read(held->attributeFd, buffer, sizeof buffer);
    (*out)["removed/attribute-read"] = n < 0 ? failed(static_cast<int>(-n)) : "read " + std::to_string(n);
    usbSys->close(held->attributeFd);
    held->attributeFd = -1;
  }
  if (held->nodeFd >= 0) {
    struct pollfd entry = {held->nodeFd, POLLOUT, 0};
    int ready = usbSys->poll(&entry, 1, 0);
    (*out)["removed/node-poll"] = ready < 0 ? failed(-ready) : pollText(entry.revents);
    struct usbdevfs_connectinfo info;
    (*out)["removed/node-ioctl"] = ioctlResult(usbSys->ioctl(held->nodeFd, USBDEVFS_CONNECTINFO, &info));
    usbSys->close(held->nodeFd);
    held->nodeFd = -1;
  }
  int fd = usbSys->open(held->stalePath.c_str(), O_RDWR, 0);
  (*out)["removed/stale-open"] = fd < 0 ? failed(-fd) : "ok";
  if (fd >= 0) usbSys->close(fd);
  usbSys->unlink(held->stalePath.c_str());
  fd = usbSys->open(held->nodePath.c_str(), O_RDWR, 0);
  (*out)["removed/node-open"] = fd < 0 ? failed(-fd) : "ok";
  if (fd >= 0) usbSys->close(fd);
  struct stat status;
  int result = usbSys->stat(held->sysfsPath.c_str(), &status);
  (*out)["removed/sysfs"] = result < 0 ? failed(-result) : "present";
}

// Opens two netlink sockets for kernel uevents, each subscribed to group 1, the kernel's broadcast
// group. On failure it returns the negative error with any socket already opened left in place, so
// closeUeventSockets is still needed.
int openUeventSockets(UeventSockets* sockets) {
  for (int* fd : {&sockets->main, &sockets->spare}) {
    *fd = usbSys->socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    if (*fd < 0) return *fd;
    struct sockaddr_nl address;
    memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;
    int result = usbSys->bind(*fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    if (result < 0) return result;
  }
  return 0;
}

void closeUeventSockets(UeventSockets* sockets) {
  for (int* fd : {&sockets->main, &sockets->spare}) {
    if (*fd >= 0) usbSys->close(*fd);
    *fd = -1;
  }
}

// Reads uevents from the main socket until a usb datagram arrives with the given ACTION and a
// DEVPATH ending in "/" plus name. Every usb datagram on the way is kept in *datagrams. E.g. for
// name "1-1", a DEVPATH ending "/usb1/1-1" matches and one ending "/1-1:1.0" does not. Returns
// false if the deadline passes first. The spare socket is read but never waited on.
bool recordUevents(UeventSockets* sockets, const std::string& name, const std::string& action, int timeoutMs,
                   std::vector<std::string>* datagrams, Facts* out) {
  long long deadline = nowMs() + timeoutMs;
  std::vector<char> buffer(16384);
  bool done = false;
  bool first = true;
  while (!done) {
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    struct pollfd entry = {sockets->main, POLLIN, 0};
    int ready = usbSys->poll(&entry, 1, static_cast<int>(left));
    // A time-out or failed poll loops back to recheck the deadline.
    if (ready <= 0) continue;
    ssize_t n = usbSys->recv(sockets->main, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    std::string datagram(buffer.data(), static_cast<size_t>(n));
    if (first) {
      // The spare socket has a datagram too (maybe not this one, it was
      // bound a moment later): with MSG_TRUNC a 16-byte buffer still
      // reports the datagram's whole length.
      char small[16];
      ssize_t cut = usbSys->recv(sockets->spare, small, sizeof small, MSG_DONTWAIT | MSG_TRUNC);
      (*out)["uevent/trunc-return"] = cut < 0                                        ? failed(static_cast<int>(-cut))
                                      : cut > static_cast<ssize_t>(sizeof small) ? "whole length"
                                                                                   : std::to_string(cut);
      first = false;
    }
    // Datagrams from other subsystems are dropped; only usb ones are kept or can end the wait.
    if (field(datagram, "SUBSYSTEM") != "usb") continue;
    datagrams->push_back(datagram);
    std::string devpath = field(datagram, "DEVPATH");
    done = field(datagram, "ACTION") == action && devpath.size() > name.size() &&
           devpath.compare(devpath.size() - name.size() - 1, name.size() + 1, "/" + name) == 0;
  }
  // Empty the spare socket; then it must answer EAGAIN.
  char scratch[16384];
  ssize_t n;
  // The loop exits with n holding the first failing recv's negative error, which becomes the fact.
  while ((n = usbSys->recv(sockets->spare, scratch, sizeof scratch, MSG_DONTWAIT)) >= 0) {
  }
  (*out)["uevent/empty-recv"] = failed(static_cast<int>(-n));
  return true;
}

// The order of steps matters: the sockets listen before step("watching") is called, so the bind
// uevent is not lost. The device's facts are recorded and its descriptors held before
// step("held"). The remove's facts are copied under a "remove-" prefix so they do not overwrite
// the bind round's uevent facts. Returns false if the sockets fail or no bind uevent arrives,
// otherwise whether the remove uevent arrived; the held descriptors are checked in either case.
bool cycleFacts(const std::string& name, const std::string& stalePath, int timeoutMs,
                const std::function<void(const char* step)>& step, Facts* out, std::vector<std::string>* added,
                std::vector<std::string>* removed) {
  UeventSockets sockets;
  int result = openUeventSockets(&sockets);
  if (result < 0) {
    (*out)["uevent/socket"] = failed(-result);
    closeUeventSockets(&sockets);
    return false;
  }
  step("watching");
  if (!recordUevents(&sockets, name, "bind", timeoutMs, added, out)) {
    closeUeventSockets(&sockets);
    return false;
  }
  deviceFacts(name, out);
  Held held;
  holdDevice(name, stalePath, &held, out);
  step("held");
  Facts removal;
  bool ok = recordUevents(&sockets, name, "remove", timeoutMs, removed, &removal);
  for (const auto& [key, value] : removal) (*out)["remove-" + key] = value;
  // The kernel deletes the sysfs entries before it sends the remove.
  long long deadline = nowMs() + timeoutMs;
  // Polls every 20 ms, for up to timeoutMs more, until the sysfs directory is gone.
  while (!deviceGone(name) && nowMs() < deadline) {
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  afterRemoval(&held, out);
  closeUeventSockets(&sockets);
  return ok;
}

}  // namespace vmfacts
