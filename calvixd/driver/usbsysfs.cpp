/*
 * Reads and writes USB device attributes as files named root + name + "/" + attribute. ReadRaw
 * does one read into a caller's buffer. The decimal, hex and text readers put the usbsysfstext
 * parsers on top of it and return -1 or empty on any failure. ReadDeviceInfo combines these
 * readers into a UsbDeviceInfo, taking the class from the device or from its first interface.
 * ListDevices filters the root's entries, and SetConfiguration writes the one writable attribute.
 */
#include "calvixd/driver/usbsysfs.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "calvixd/driver/usbsysfstext.h"

namespace {

// When a built path reaches this length, MakePath returns false and the file is never opened.
constexpr size_t PATH_LIMIT = 4096;
// Numeric attributes are short; the kernel writes "%d\n" or "%04x\n".
constexpr size_t NUMBER_READ_LIMIT = 100;
constexpr size_t TEXT_READ_LIMIT = 512;
// Interface numbers 0 to 255 are probed when looking for a device's first interface.
constexpr int MAX_INTERFACES = 256;

// The readers return -1 on failure, so a missing attribute also fails this check.
bool InRange(int value, int high)
{
    return value >= 0 && value <= high;
}

} // namespace

const char* usbSysfsRoot = USB_SYSFS_ROOT;

std::string UsbDeviceInfo::Name() const
{
    // The name is the first 256-byte part; strnlen stops at 256 bytes if that part has no NUL.
    return std::string(reinterpret_cast<const char*>(textBlock), strnlen(reinterpret_cast<const char*>(textBlock), 256));
}

// For example, "1-2.3" passes as digits "1", '-', digits "2", then ".3". "usb1" fails at the first
// digits, and "1-2:1.0" fails because ':' is not '.'.
bool UsbSysfs::IsBusId(const std::string& text)
{
    size_t pos = 0;
    auto digits = [&]() {
        size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            pos++;
        return pos > start;
    };
    // The pos >= size test comes first, so text[pos++] is never read past the end.
    if (!digits() || pos >= text.size() || text[pos++] != '-' || !digits())
        return false;
    while (pos < text.size()) {
        if (text[pos++] != '.' || !digits())
            return false;
    }
    return true;
}

bool UsbSysfs::MakePath(const std::string& name, const char* attribute, std::string* path) const
{
    *path = m_root + name + "/" + attribute;
    // The path is stored even when it is too long; only the return value reports it.
    return path->size() < PATH_LIMIT;
}

bool UsbSysfs::ReadRaw(const std::string& name, const char* attribute, char* buffer, size_t size,
                       size_t* length) const
{
    std::string path;
    if (!MakePath(name, attribute, &path))
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    // There is a single read, retried only on EINTR. An attribute larger than the buffer is cut
    // off, and the buffer gets no terminating NUL.
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return false;
    *length = static_cast<size_t>(n);
    return true;
}

int UsbSysfs::ReadDecimal(const std::string& name, const char* attribute) const
{
    char buffer[NUMBER_READ_LIMIT];
    size_t length = 0;
    if (!ReadRaw(name, attribute, buffer, sizeof(buffer), &length))
        return -1;
    return ParseDecimalAttribute(buffer, length);
}

int UsbSysfs::ReadHex(const std::string& name, const char* attribute) const
{
    char buffer[NUMBER_READ_LIMIT];
    size_t length = 0;
    if (!ReadRaw(name, attribute, buffer, sizeof(buffer), &length))
        return -1;
    return ParseHexAttribute(buffer, length);
}

std::string UsbSysfs::ReadText(const std::string& name, const char* attribute) const
{
    char buffer[TEXT_READ_LIMIT];
    size_t length = 0;
    // One byte less than the buffer is read, so at most 511 bytes. The text up to and including
    // the first newline is kept, and TrimSysfsText strips that newline later.
    if (!ReadRaw(name, attribute, buffer, sizeof(buffer) - 1, &length))
        return std::string();
    const void* newline = memchr(buffer, '\n', length);
    if (newline)
        length = static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1;
    return std::string(buffer, length);
}

bool UsbSysfs::HasConfiguration(const std::string& busId) const
{
    return ReadDecimal(busId, "bConfigurationValue") >= 0;
}

bool UsbSysfs::GetNodePath(const std::string& busId, std::string* path) const
{
    // Both numbers are read before either is checked. A missing attribute gives -1, and a 0 is
    // refused along with it.
    int bus = ReadDecimal(busId, "busnum");
    int device = ReadDecimal(busId, "devnum");
    // usbfs numbers buses and devices from 1.
    if (bus <= 0 || device <= 0)
        return false;
    char text[64];
    // %.3d pads to three digits, so bus 1 and device 5 give "/dev/bus/usb/001/005".
    snprintf(text, sizeof text, "/dev/bus/usb/%.3d/%.3d", bus, device);
    *path = text;
    return true;
}

int UsbSysfs::SetConfiguration(const std::string& busId, int value) const
{
    std::string path;
    if (!MakePath(busId, "bConfigurationValue", &path))
        return -ENAMETOOLONG;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    char text[16];
    // The longest int, "-2147483648\n", is 12 characters and fits in text.
    int length = snprintf(text, sizeof(text), "%d\n", value);
    ssize_t n;
    do {
        // There is a single write; any non-negative count is taken as success.
        n = write(fd, text, static_cast<size_t>(length));
    } while (n < 0 && errno == EINTR);
    // errno is read before close can change it.
    int result = n < 0 ? -errno : 0;
    close(fd);
    return result;
}

bool UsbSysfs::ReadDeviceInfo(const std::string& busId, UsbDeviceInfo* info) const
{
    *info = UsbDeviceInfo();
    info->busId = busId;
    std::string version = ReadText(busId, "version");
    // No check is made here: a missing or malformed "version" leaves usbVersion at 0.
    info->usbVersion = ParseUsbVersion(version.data(), version.size());

    int numConfigurations = ReadDecimal(busId, "bNumConfigurations");
    int configuration = ReadDecimal(busId, "bConfigurationValue");
    int numInterfaces = ReadDecimal(busId, "bNumInterfaces");
    int vendorId = ReadHex(busId, "idVendor");
    int productId = ReadHex(busId, "idProduct");
    int bcdDevice = ReadHex(busId, "bcdDevice");
    int deviceClass = ReadHex(busId, "bDeviceClass");
    int subClass = ReadHex(busId, "bDeviceSubClass");
    int protocol = ReadHex(busId, "bDeviceProtocol");
    // Each of these nine attributes is required; a missing one or one out of range makes the whole
    // read false.
    if (!InRange(numConfigurations, 255) || !InRange(configuration, 255) || !InRange(numInterfaces, 255) ||
        !InRange(vendorId, 0xFFFF) || !InRange(productId, 0xFFFF) || !InRange(bcdDevice, 0xFFFF) ||
        !InRange(deviceClass, 255) || !InRange(subClass, 255) || !InRange(protocol, 255))
        return false;
    info->vendorId = static_cast<uint16_t>(vendorId);
    info->productId = static_cast<uint16_t>(productId);
    info->bcdDevice = static_cast<uint16_t>(bcdDevice);

    // A composite device has one configuration, at least two interfaces, and class 0 or the triple
    // EF/02/01. For example, class 0 with 3 interfaces is composite and is reported as class
    // 0/0/0.
    bool composite = numConfigurations == 1 && numInterfaces >= 2 &&
                     (deviceClass == 0 || (deviceClass == 0xEF && subClass == 2 && protocol == 1));
    if (composite) {
        deviceClass = subClass = protocol = 0;
    } else if (numInterfaces > 0) {
        // Otherwise the class comes from the lowest-numbered interface directory
        // "busId:configuration.number", such as "1-2:1.0". If no such directory exists, the
        // device's own class is kept.
        for (int number = 0; number < MAX_INTERFACES; number++) {
            char interfaceName[96];
            snprintf(interfaceName, sizeof(interfaceName), "%s:%d.%d", busId.c_str(), configuration, number);
            std::string path;
            struct stat status;
            // An empty attribute makes MakePath yield the interface directory itself; entries that
            // are not directories are skipped.
            if (!MakePath(interfaceName, "", &path) || stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
                continue;
            deviceClass = ReadHex(interfaceName, "bInterfaceClass");
            subClass = ReadHex(interfaceName, "bInterfaceSubClass");
            protocol = ReadHex(interfaceName, "bInterfaceProtocol");
            // An interface that exists but has bad class attributes fails the whole read; no later
            // interface is tried.
            if (!InRange(deviceClass, 255) || !InRange(subClass, 255) || !InRange(protocol, 255))
                return false;
            break;
        }
    }
    info->deviceClass = static_cast<uint8_t>(deviceClass);
    info->subClass = static_cast<uint8_t>(subClass);
    info->protocol = static_cast<uint8_t>(protocol);

    std::string speed = ReadText(busId, "speed");
    info->speed = ParseUsbSpeed(speed.data(), speed.size());
    int attributes = ReadHex(busId, "bmAttributes");
    // Bit 0x20 of the configuration's bmAttributes is the USB remote-wakeup bit; a failed read
    // (-1) counts as 0.
    info->remoteWakeup = attributes >= 0 && (attributes & 0x20) ? 1 : 0;

    std::string manufacturer = ReadText(busId, "manufacturer");
    std::string product = ReadText(busId, "product");
    std::string name = BuildDeviceName(TrimSysfsText(manufacturer.data(), manufacturer.size()),
                                       TrimSysfsText(product.data(), product.size()), composite, info->vendorId,
                                       info->productId);
    std::string serialText = ReadText(busId, "serial");
    std::string serial = TrimSysfsText(serialText.data(), serialText.size());
    // A serial that fails IsPlainSerial is dropped, leaving info->serial empty.
    if (IsPlainSerial(serial))
        info->serial = serial;

    DeviceIdTexts ids = {info->vendorId, info->productId, info->bcdDevice, info->deviceClass,
                         info->subClass, info->protocol, composite};
    BuildDeviceTextBlock(name, ids, info->textBlock);
    return true;
}

void UsbSysfs::ListDevices(std::vector<std::string>* busIds) const
{
    const int hubClass = 9;
    DIR* directory = opendir(m_root.c_str());
    if (!directory)
        return;
    // readdir returns entries unsorted. ".", ".." and names such as "usb1" fail IsBusId.
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (!IsBusId(name))
            continue;
        // The device's own class: "bInterfaceClass" exists only on
        // interfaces, which are no bus ids.
        if (ReadHex(name, "bDeviceClass") == hubClass)
            continue;
        busIds->push_back(name);
    }
    closedir(directory);
}
