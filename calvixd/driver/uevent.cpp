/*
 * Parses a kernel uevent message and looks up its variables. The message is a header holding '@',
 * followed by zero-terminated KEY=VALUE strings, and one without ACTION and DEVPATH is rejected.
 * Free functions then read a device path to get the bus id of a USB device, the bus id that owns a
 * USB interface, or the number of a driver stub node. They split the path into components and
 * match fixed shapes, without reading sysfs.
 */
#include "calvixd/driver/uevent.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <vector>

bool UEvent::Parse(const char* message, size_t length)
{
    // Clearing m_text first means that after any failed parse, FindVariable returns false.
    m_text = nullptr;
    // The final zero byte guarantees that each strlen and the walk over the variables stop inside
    // the message.
    if (!message || length <= 2 || message[length - 1] != '\0')
        return false;
    size_t headerLength = strlen(message);
    if (!memchr(message, '@', headerLength))
        return false;
    if (headerLength + 1 >= length)
        return false;
    m_text = message;
    m_length = length;
    m_end = message + length;
    m_variables = message + headerLength + 1;
    const char* value;
    size_t valueLength;
    if (!FindVariable("ACTION", &value, &valueLength) || !FindVariable("DEVPATH", &value, &valueLength)) {
        m_text = nullptr;
        return false;
    }
    return true;
}

bool UEvent::FindVariable(const char* key, const char** value, size_t* valueLength) const
{
    if (!m_text)
        return false;
    size_t keyLength = strlen(key);
    // Every string ends inside the message: its last byte is zero.
    for (const char* at = m_variables; at < m_end;) {
        size_t length = strlen(at);
        // The key matches without regard to case, and only when '=' follows it directly. "ACTION="
        // matches with an empty value, and when a key is repeated the first one wins.
        if (length > keyLength && strncasecmp(at, key, keyLength) == 0 && at[keyLength] == '=') {
            *value = at + keyLength + 1;
            *valueLength = length - keyLength - 1;
            return true;
        }
        at += length + 1;
    }
    return false;
}

std::string UEvent::GetVariable(const char* key) const
{
    const char* value;
    size_t length;
    if (!FindVariable(key, &value, &length))
        return std::string();
    return std::string(value, length);
}

namespace {

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    // Using <= keeps an empty last part: "/devices/x/" gives "", "devices", "x", "". Its empty
    // last component then makes the callers reject the path.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

bool AllDigits(const std::string& text, size_t from)
{
    if (text.size() <= from)
        return false;
    for (size_t i = from; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// The last component of a path under "/devices" that passes a root hub
// component "usbN"; empty when the path is not of that form.
std::string LastUsbComponent(const std::string& path)
{
    if (path.compare(0, 8, "/devices") != 0)
        return std::string();
    std::vector<std::string> parts = Components(path);
    size_t hub = parts.size();
    for (size_t i = 0; i < parts.size(); i++) {
        // AllDigits needs at least one digit after "usb", so a bare "usb" is not taken as a root
        // hub.
        if (parts[i].compare(0, 3, "usb") == 0 && AllDigits(parts[i], 3)) {
            hub = i;
            break;
        }
    }
    // A component must follow the root hub's.
    if (hub + 1 >= parts.size())
        return std::string();
    return parts.back();
}

} // namespace

bool BusIdFromDevicePath(const std::string& path, std::string* busId)
{
    std::string last = LastUsbComponent(path);
    if (last.empty() || last.find(':') != std::string::npos)
        return false;
    *busId = last;
    return true;
}

bool InterfaceFromDevicePath(const std::string& path, std::string* busId)
{
    std::string last = LastUsbComponent(path);
    size_t colon = last.find(':');
    // Example: in "1-1.2:1.0" the colon is at 5 and the dot at 7, giving bus id "1-1.2". An empty
    // part before the colon, between the colon and the dot, or after the dot rejects the path.
    if (colon == std::string::npos || colon == 0 || colon + 1 == last.size())
        return false;
    size_t dot = last.find('.', colon);
    if (dot == std::string::npos || dot == colon + 1 || dot + 1 == last.size())
        return false;
    *busId = last.substr(0, colon);
    return true;
}

int StubNumberFromDevicePath(const std::string& path)
{
    if (path.compare(0, 8, "/devices") != 0 && path.compare(0, 6, "/class") != 0)
        return -1;
    std::vector<std::string> parts = Components(path);
    if (parts.size() < 3)
        return -1;
    const std::string& node = parts[parts.size() - 1];
    const std::string prefix = "raveld_cdev_";
    // The node must sit directly in a "raveld_cdev" directory; for example,
    // "/class/raveld_cdev/raveld_cdev_3" gives 3.
    if (parts[parts.size() - 2] != "raveld_cdev" || node.compare(0, prefix.size(), prefix) != 0 ||
        !AllDigits(node, prefix.size()))
        return -1;
    long long number = 0;
    for (size_t i = prefix.size(); i < node.size(); i++) {
        number = number * 10 + (node[i] - '0');
        // Checking after each digit stops before the long long can overflow. Leading zeros are
        // accepted, so "raveld_cdev_007" gives 7.
        if (number > INT_MAX)
            return -1;
    }
    return static_cast<int>(number);
}
