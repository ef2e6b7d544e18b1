/*
 * Prints the tool's text reports (server summary, device list, client list, device policy, one
 * device's ACL and the IP filters) by querying the client API and formatting the records with
 * printf. Each list is read in two calls: a size query with a null buffer, then a copy into a
 * buffer sized from it, where a PARTIAL_COPY failure still counts as a read. Every text that came
 * from a device, a client or the daemon passes through Printable before it is printed, and each
 * report ends with kClosingLine. UsbClassText and DeviceUserText return text held in static
 * storage, so each call overwrites the previous result.
 */
#include "calvix/listprinters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calvix/api.h"
#include "calvix/controlwire.h"

namespace {

// Texts from devices, clients and the daemon's lists are printed with their
// control bytes replaced: an escape sequence in a product name or a client
// name must not reach the terminal. The stored value is untouched.
std::string Printable(const char* text)
{
    // Works on a copy and replaces only bytes below 0x20 and 0x7F; bytes from 0x80 up pass
    // unchanged, so multibyte UTF-8 names survive. Example: an ESC byte followed by "[2J" prints
    // as "?[2J".
    std::string safe(text);
    for (char& c : safe) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return safe;
}

// Footer of every report. puts adds a newline after the one it holds, and the printf callers wrap
// it in "\n%s\n", so it stands apart from the last line of the report.
const char kClosingLine[] = "===================== ======================= ===================\n";

// Picks the row of ModeText's table, so the order must match the rows; Short gives the bare word
// used in the one-line summaries.
enum class ModeList { Policy, Acl, Filters, Short };

const char* ModeText(ModeList list, uint8_t mode)
{
    static const char* const texts[4][3] = {
        {"disabled (device policy disabled, allow redirection of all usb devices)",
         "allow (allow redirection of usb devices that match the rules and deny all others)",
         "deny (deny redirection of usb devices that match the rules and allow all others)"},
        {"disabled (acl disabled, all connections allowed)",
         "allow (allow connections for listed clients and deny all others)",
         "deny (deny connections for listed clients and allow all others)"},
        {"disabled (ip filters disabled, all connections allowed)",
         "allow (allow connections from listed computers and deny all others)",
         "deny (deny connections from listed computers and allow all others)"},
        {"disabled", "allow", "deny"},
    };
    // The API reports 0 for disabled, 1 for allow and 2 for deny; any other value, including the
    // 255 that callers preset before a read, prints "unknown" instead of indexing past the row.
    if (mode > 2)
        return "unknown";
    return texts[static_cast<int>(list)][mode];
}

const char* PlatformText(uint32_t platform)
{
    // Maps the platform number of a connection record to a name; numbers not listed print
    // "unknown". Two different numbers map to "Linux" and two to "Android".
    switch (platform) {
    case 80: return "Windows 2000";
    case 81: return "Windows XP";
    case 82: return "Windows 2003 Server";
    case 83: return "Windows Vista";
    case 84: return "Windows 2008 Server";
    case 85: return "Windows 7";
    case 86: return "Windows 8";
    case 87: return "Windows 8.1";
    case 88: return "Windows 10";
    case 111: return "Windows";
    case 112: return "Windows XP x64";
    case 113: return "Windows 2003 Server x64";
    case 114: return "Windows Vista x64";
    case 115: return "Windows 2008 Server x64";
    case 116: return "Windows 7 x64";
    case 117: return "Windows 2008 R2 Server x64";
    case 118: return "Windows 8 x64";
    case 119: return "Windows 2012 Server";
    case 120: return "Windows 8.1 x64";
    case 121: return "Windows 2012 R2 Server";
    case 122: return "Windows 10 x64";
    case 123: return "Windows 2016 Server";
    case 124: return "Windows 2019 Server";
    case 143: return "Windows x64";
    case 144:
    case 175: return "Linux";
    case 176:
    case 207: return "Android";
    default: return "unknown";
    }
}

const char* StatusText(const API_CONNECTION_RECORD& record)
{
    switch (record.status) {
    case CONNECTION_STATUS_CONNECTED:
        return "connected";
    case CONNECTION_STATUS_DISCONNECTED: {
        uint32_t code = 0;
        uint32_t location = 0;
        // Only a disconnected record asks for the stored error of its object id; three codes get
        // their own text, and no stored error or any other code falls back to plain
        // "disconnected".
        if (ApiGetObjectError(record.id, 0, &code, &location)) {
            if (code == 1225)
                return "connection blocked by client";
            if (code == 1233)
                return "incompatible version";
            if (code == 1150)
                return "incompatible platform";
        }
        return "disconnected";
    }
    case CONNECTION_STATUS_ERROR:
        return "error";
    case CONNECTION_STATUS_CONNECTING:
        return "connecting";
    case CONNECTION_STATUS_REMOVED:
        return "removed, waiting for devices to disconnect";
    default:
        return "unknown";
    }
}

const char* DeviceUserText(uint32_t clientId, uint32_t deviceId)
{
    // Static, so the pointer stays valid after return but each call overwrites the text; the
    // callers hand it straight to Printable, which copies it before the next call.
    static char buffer[256];
    memset(buffer, 0, sizeof(buffer));
    // A PARTIAL_COPY failure keeps the truncated name that was copied; any other failure leaves an
    // empty name, so the status line shows only the transport prefix.
    if (!ApiGetDeviceUserText(clientId, deviceId, buffer, sizeof(buffer)) &&
        ApiGetLastError(nullptr) != API_ERROR_PARTIAL_COPY)
        buffer[0] = '\0';
    return buffer;
}

// Reads a record list with a size query; a copy that fails because the list
// grew meanwhile still hands out what was copied.
template <typename Record>
bool ReadRecords(bool (*list)(Record*, uint32_t*), std::vector<Record>& records, uint32_t size)
{
    // One record more than the size query asked for. copied goes in as the queried byte count and
    // is read back as the bytes written; the resize then drops the spare slot and any incomplete
    // record. With 1325-byte records, a size of 2650 allocates 3 slots and keeps 2.
    records.assign(size / sizeof(Record) + 1, Record{});
    uint32_t copied = size;
    if (!list(records.data(), &copied) && ApiGetLastError(nullptr) != API_ERROR_PARTIAL_COPY)
        return false;
    records.resize(copied / sizeof(Record));
    return true;
}

// Size query, then mode and rules of an IP filter list or a device ACL.
bool ReadRuleList(const uint32_t* device, uint8_t& mode, std::vector<char>& text)
{
    uint32_t size = 0;
    // The lambda lets one two-call sequence serve both lists: a device id reads that device's ACL,
    // a null pointer reads the IP filter list. Both calls write mode.
    auto get = [&](char* buffer, uint32_t* bufferSize) {
        return device ? ApiGetDeviceAcl(*device, &mode, buffer, bufferSize)
                      : ApiGetIpFilters(&mode, buffer, bufferSize);
    };
    // The first call passes no buffer, only to learn the size; a failure here returns false with
    // nothing allocated or printed.
    if (!get(nullptr, &size))
        return false;
    // The extra zero byte after the list guarantees the empty text PrintRules stops at, even for
    // an empty list: size 0 gives a one-byte buffer holding "".
    text.assign(size + 1, '\0');
    return get(text.data(), &size);
}

void PrintRules(const char* list)
{
    // The list is a run of NUL-terminated texts closed by an empty one, so an empty first text
    // means no rules. No newline follows; the caller's footer supplies it.
    if (!*list) {
        std::printf("<no rules>");
        return;
    }
    int number = 1;
    // Each step skips a text and its terminator, and numbering starts at 1, the numbering the
    // remove actions take. Example: the bytes a, NUL, b, NUL, NUL print as rule 1 "a" and rule 2
    // "b".
    for (const char* rule = list; *rule; rule += strlen(rule) + 1)
        std::printf("%4d: %s\n", number++, Printable(rule).c_str());
}

} // namespace

// Builds a readable name from the USB base class, subclass and protocol codes into a static
// string, so *text stays valid only until the next call. An unknown class returns false and leaves
// *text untouched, and the callers then print no class text.
bool UsbClassText(uint8_t deviceClass, uint8_t subclass, uint8_t protocol, const char** text)
{
    static std::string built;
    built.clear();
    switch (deviceClass) {
    case 1:
        built = "Audio ";
        if (subclass == 1) built += "Control ";
        else if (subclass == 2) built += "Streaming ";
        else if (subclass == 3) built += "MIDI Streaming ";
        built += "Device";
        break;
    case 2: {
        // Indexed by the communications subclass; the null entries at 0 and 9 and any subclass
        // past the end of the table add no word. Example: subclass 6 gives "Communications
        // Ethernet Networking Device".
        static const char* const words[] = {nullptr, "Direct Line ", "Modem ", "Telephone ", "Multi-Channel ",
                                            "CAPI Control ", "Ethernet Networking ", "ATM Networking ",
                                            "Wireless Handset Control ", nullptr, "Mobile Direct Line ", "OBEX ",
                                            "Ethernet Emulation "};
        built = "Communications ";
        if (subclass < sizeof(words) / sizeof(words[0]) && words[subclass])
            built += words[subclass];
        built += "Device";
        break;
    }
    case 3:
        // A HID name depends on the protocol alone: 1 and 2 name keyboard and mouse, anything else
        // gives the generic name, whatever the subclass.
        built = protocol == 1 ? "USB Keyboard" : protocol == 2 ? "USB Mouse" : "USB Human Interface Device";
        break;
    case 6: built = "USB Imaging Device"; break;
    case 7: built = "USB Printer"; break;
    case 8: built = "USB Mass Storage Device"; break;
    case 10: built = "USB Data Device"; break;
    case 11: built = "USB Smart Card Device"; break;
    case 13: built = "USB Content Security Device"; break;
    case 14:
        built = "USB Video ";
        if (subclass == 1) built += "Control ";
        else if (subclass == 2) built += "Streaming ";
        else if (subclass == 3) built += "Interface Collection ";
        built += "Device";
        break;
    case 0xDC: built = "USB Diagnostic Device"; break;
    case 0xE0:
        built = "USB Wireless ";
        // Subclass 1 with a nonzero protocol adds "Bluetooth"; subclasses other than 1 and 2 give
        // plain "USB Wireless Device".
        if (subclass == 1) {
            built += "Radio Frequency ";
            if (protocol != 0)
                built += "Bluetooth ";
        } else if (subclass == 2) {
            built += "Wire Adapter ";
        }
        built += "Device";
        break;
    default:
        return false;
    }
    *text = built.c_str();
    return true;
}

const char* ConnectionKindPrefix(uint32_t transport)
{
    switch (transport) {
    case 16: return "rdp://";
    case 32: return "";
    case 256: return "udp://";
    case 768: return "pipe://";
    default: return "unknown://";
    }
}

const char* DeviceUserKindPrefix(uint32_t transport)
{
    // The same prefixes, keyed by the transport bits a device record carries in its own flags
    // after masking with DEVICE_USER_TRANSPORT_MASK, which use other values than the connection
    // flags.
    switch (transport) {
    case 0x2000: return "rdp://";
    case 0x4000: return "";
    case 0x8000: return "udp://";
    case 0x18000: return "pipe://";
    default: return "unknown://";
    }
}

void SortDeviceRecords(API_DEVICE_RECORD* records, size_t count)
{
    // Sorts into ascending id order in place; the stable sort keeps records with equal ids in the
    // order they arrived.
    auto byId = [](const API_DEVICE_RECORD& a, const API_DEVICE_RECORD& b) { return a.id < b.id; };
    // The daemon lists its devices by id: as a rule nothing moves.
    if (std::is_sorted(records, records + count, byId))
        return;
    // The order is found on the ids alone, then each record is moved once,
    // along the cycles of the order: a record is 1325 bytes, and copies of
    // a list of 100,000 into a list and a merge buffer and back cost more
    // than the sort.
    std::vector<std::pair<uint32_t, size_t>> order(count);
    for (size_t i = 0; i < count; ++i) {
        // Read as a value: the records are packed, the id may be unaligned.
        const uint32_t id = records[i].id;
        order[i] = {id, i};
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // placed marks slots already written, so each cycle is walked once, from its first slot, and a
    // record already in its place is only marked.
    std::vector<bool> placed(count, false);
    for (size_t start = 0; start < count; ++start) {
        if (placed[start] || order[start].second == start) {
            placed[start] = true;
            continue;
        }
        // Slot `at` takes the record that was at order[at].second.
        API_DEVICE_RECORD held = records[start];
        size_t at = start;
        for (;;) {
            placed[at] = true;
            size_t from = order[at].second;
            if (from == start) {
                records[at] = held;
                break;
            }
            records[at] = records[from];
            at = from;
        }
    }
}

void PrintServerInfo()
{
    std::puts("\n===================== USB SERVER INFORMATION ====================");
    uint32_t deviceBytes = 0;
    uint32_t clientBytes = 0;
    // Size queries only: the byte totals divided by the record size give the counts, without
    // copying either list. Return values are not checked in this function.
    ApiListDevices(nullptr, &deviceBytes);
    ApiListClients(nullptr, &clientBytes);
    std::printf("Total USB devices in configuration: %u\n", deviceBytes / static_cast<uint32_t>(sizeof(API_DEVICE_RECORD)));
    std::printf("Total connected clients: %u\n", clientBytes / static_cast<uint32_t>(sizeof(API_CONNECTION_RECORD)));
    API_CONNECTION_RECORD server;
    // Zeroed so that a read which writes nothing shows manual sharing and port 0; connection
    // record 0 supplies the server's sharing mode and TCP port.
    memset(&server, 0, sizeof(server));
    ApiGetConnectionRecord(0, &server);
    std::printf("USB device sharing mode: %s\n", (server.flags & CONNECTION_FLAG_AUTO) ? "auto sharing" : "manual sharing");
    std::printf("USB server accepts incoming connections on %d tcp port\n", server.port);
    // 255 lies outside 0 to 2, so a mode the call does not write prints "unknown".
    uint8_t policyMode = 255;
    uint8_t filterMode = 255;
    ApiGetDevicePolicy(&policyMode, nullptr, nullptr);
    ApiGetIpFilters(&filterMode, nullptr, nullptr);
    std::printf("Device Policy mode: %s\n", ModeText(ModeList::Short, policyMode));
    std::printf("IP Filters mode: %s\n", ModeText(ModeList::Short, filterMode));
    std::puts(kClosingLine);
}

void PrintDeviceList()
{
    std::puts("\n=================== LIST OF LOCAL USB DEVICES ===================");
    uint32_t size = 0;
    std::vector<API_DEVICE_RECORD> records;
    // A failed size query leaves records empty and only the frame prints; size 0 prints "<no
    // devices>" and skips the copy. A successful copy is sorted by id before printing.
    if (ApiListDevices(nullptr, &size)) {
        if (size == 0)
            std::printf("\n<no devices>");
        else if (ReadRecords(ApiListDevices, records, size))
            SortDeviceRecords(records.data(), records.size());
    }
    for (const API_DEVICE_RECORD& device : records) {
        const char* classText = nullptr;
        // A nickname replaces both the product name and the class text.
        if (device.flags & DEVICE_FLAG_HAS_NICKNAME) {
            std::printf("\n%4d: %s", device.id, Printable(device.nickname).c_str());
        } else {
            std::printf("\n%4d: %s", device.id, Printable(device.name).c_str());
            if (UsbClassText(device.deviceClass, device.deviceSubclass, device.deviceProtocol, &classText))
                std::printf(" - %s", classText);
        }
        bool hasSerial = device.flags & DEVICE_FLAG_HAS_SERIAL;
        // When the identity equals the serial, the device is identified by serial: the identity
        // line says "Serial" and the serial is not repeated after the name. Otherwise the identity
        // is printed as the port and a serial, if present, follows the name.
        bool bySerial = hasSerial && strcmp(device.identity, device.serial) == 0;
        if (hasSerial && !bySerial)
            std::printf(" (s/n: %s)\n", Printable(device.serial).c_str());
        else
            std::printf("\n");
        std::printf("      Vid: %.4x   Pid: %.4x   ", device.vendorId, device.productId);
        if (bySerial)
            std::printf("Serial: %s\n", Printable(device.identity).c_str());
        else
            std::printf("Port: %s\n", Printable(device.identity).c_str());
        std::printf("      Status: ");
        uint32_t flags = device.flags;
        // Plugged and not-plugged devices report a policy exclusion before a plain one; only the
        // in-use, inactive and connecting states ask the daemon for the user's name through
        // DeviceUserText.
        switch (device.state) {
        case DEVICE_STATE_PLUGGED:
            std::printf("plugged");
            if (flags & DEVICE_FLAG_POLICY_EXCLUDED)
                std::printf(", in exclusion list by device policy");
            else if (flags & DEVICE_FLAG_EXCLUDED)
                std::printf(", in exclusion list");
            break;
        case DEVICE_STATE_INITIALIZING:
            std::printf("initializing");
            break;
        case DEVICE_STATE_SHARED:
            std::printf("plugged%s", (flags & DEVICE_FLAG_AUTO_SHARED) ? ", auto-shared" : ", shared");
            break;
        case DEVICE_STATE_IN_USE:
            std::printf("in use by %s%s", DeviceUserKindPrefix(flags & DEVICE_USER_TRANSPORT_MASK),
                        Printable(DeviceUserText(device.owner, device.id)).c_str());
            break;
        case DEVICE_STATE_NOT_PLUGGED:
            std::printf("not plugged");
            if (flags & DEVICE_FLAG_POLICY_EXCLUDED)
                std::printf(", in exclusion list by device policy");
            else if (flags & DEVICE_FLAG_EXCLUDED)
                std::printf(", in exclusion list");
            else if (flags & DEVICE_FLAG_AUTO_SHARED)
                std::printf(", auto-shared");
            else
                std::printf(", shared");
            break;
        case DEVICE_STATE_IN_USE_INACTIVE:
            std::printf("in use by %s%s, inactive", DeviceUserKindPrefix(flags & DEVICE_USER_TRANSPORT_MASK),
                        Printable(DeviceUserText(device.owner, device.id)).c_str());
            break;
        case DEVICE_STATE_DEINITIALIZING:
            std::printf("deinitializing");
            break;
        case DEVICE_STATE_CONNECTING:
            std::printf("connecting to %s%s", DeviceUserKindPrefix(flags & DEVICE_USER_TRANSPORT_MASK),
                        Printable(DeviceUserText(device.owner, device.id)).c_str());
            break;
        default:
            std::printf("unknown (%d)", device.state);
            break;
        }
        std::printf("\n");
        // The timeout line appears only when its flag is set and the value is nonzero.
        if ((flags & DEVICE_FLAG_TIMEOUT) && device.timeout != 0)
            std::printf("      Inactivity timeout: %d seconds\n", device.timeout);
        if (flags & DEVICE_FLAG_ACL) {
            // Preset to 255 so that a mode the call does not write prints "unknown"; no newline
            // follows, because the next device and the footer each begin with one.
            uint8_t mode = 255;
            ApiGetDeviceAcl(device.id, &mode, nullptr, nullptr);
            std::printf("      ACL mode: %s", ModeText(ModeList::Short, mode));
        }
    }
    std::printf("\n%s\n", kClosingLine);
}

void PrintClientList()
{
    std::puts("\n=================== LIST OF CONNECTED CLIENTS ===================");
    uint32_t clientSize = 0;
    uint32_t callbackSize = 0;
    // Size queries for plain clients and callback connections; only when both are empty is "<no
    // clients>" printed and the copies skipped.
    ApiListClients(nullptr, &clientSize);
    ApiListCallbackConnections(nullptr, &callbackSize);
    if (clientSize + callbackSize == 0) {
        std::printf("\n<no clients>");
    } else {
        std::vector<API_CONNECTION_RECORD> connections;
        std::vector<API_CONNECTION_RECORD> callbacks;
        // The read results are ignored: a failed read leaves its vector empty and that list is
        // simply left out. Callback connections are printed after the plain clients.
        ReadRecords(ApiListClients, connections, clientSize);
        ReadRecords(ApiListCallbackConnections, callbacks, callbackSize);
        connections.insert(connections.end(), callbacks.begin(), callbacks.end());
        uint32_t deviceSize = 0;
        std::vector<API_DEVICE_RECORD> devices;
        // Devices are read only to list, under each client, the devices whose owner equals that
        // client's id.
        if (ApiListDevices(nullptr, &deviceSize))
            ReadRecords(ApiListDevices, devices, deviceSize);
        for (const API_CONNECTION_RECORD& record : connections) {
            uint32_t transport = record.flags & CONNECTION_TRANSPORT_MASK;
            const char* callback = (record.flags & CONNECTION_FLAG_CALLBACK) ? " - callback connection" : "";
            // Only the two transports that carry a port print host:port. The id's top four bits
            // are masked off; CloseCallback ORs 0xC0000000 back onto the short number the user
            // types from this list.
            if (transport == CONNECTION_TRANSPORT_TCP || transport == CONNECTION_TRANSPORT_UDP)
                std::printf("\n%4d: Client at %s%s:%d%s\n", record.id & 0x0FFFFFFF, ConnectionKindPrefix(transport),
                            Printable(record.host).c_str(), record.port, callback);
            else
                std::printf("\n%4d: Client at %s%s%s\n", record.id & 0x0FFFFFFF, ConnectionKindPrefix(transport),
                            Printable(record.host).c_str(), callback);
            // Only callback connections have an auto-connect or manual-connect mode to show.
            if (record.flags & CONNECTION_FLAG_CALLBACK)
                std::printf("      Platform: %s   Mode: %s   Status: %s\n", PlatformText(record.platform),
                            (record.flags & CONNECTION_FLAG_AUTO) ? "auto-connect" : "manual-connect",
                            StatusText(record));
            else
                std::printf("      Platform: %s   Status: %s\n", PlatformText(record.platform), StatusText(record));
            for (const API_DEVICE_RECORD& device : devices) {
                if (device.owner == record.id)
                    std::printf("      Uses device %4d: %s\n", device.id, Printable(device.name).c_str());
            }
        }
    }
    std::printf("\n%s\n", kClosingLine);
}

bool PrintDevicePolicy()
{
    uint8_t mode = 0;
    uint32_t size = 0;
    // Size query first; a failure returns false before anything is printed, so the caller prints
    // only the error.
    if (!ApiGetDevicePolicy(&mode, nullptr, &size))
        return false;
    // One spare rule so that data() is valid even for size 0, when the copy is skipped and the
    // resize leaves no rules.
    std::vector<API_POLICY_RULE> rules(size / sizeof(API_POLICY_RULE) + 1);
    if (size != 0) {
        // A PARTIAL_COPY keeps the rules copied; size then holds the bytes written, and the resize
        // drops the spare slot and any incomplete rule.
        if (!ApiGetDevicePolicy(&mode, rules.data(), &size) && ApiGetLastError(nullptr) != API_ERROR_PARTIAL_COPY)
            return false;
    }
    rules.resize(size / sizeof(API_POLICY_RULE));
    std::puts("\n==================== USB SERVER DEVICE POLICY ===================\n");
    std::printf("Mode: %s\n", ModeText(ModeList::Policy, mode));
    if (rules.empty())
        std::printf("\n<no rules>");
    int number = 1;
    for (const API_POLICY_RULE& rule : rules) {
        // Each criterion whose match flag is set prints its value, in hex, four digits for vendor
        // and product and two for the class codes; an unset one prints "<any>".
        std::printf("\n%4d: %s\n", number++, rule.name[0] ? Printable(rule.name).c_str() : "<rule without name>");
        if (rule.flags & POLICY_MATCH_VENDOR)
            std::printf("      Vid: %.4x   ", rule.vendorId);
        else
            std::printf("      Vid: <any>  ");
        if (rule.flags & POLICY_MATCH_PRODUCT)
            std::printf("Pid: %.4x   ", rule.productId);
        else
            std::printf("Pid: <any>  ");
        if (rule.flags & POLICY_MATCH_CLASS)
            std::printf("Class: %.2x   ", rule.deviceClass);
        else
            std::printf("Class: <any>  ");
        if (rule.flags & POLICY_MATCH_SUBCLASS)
            std::printf("SubClass: %.2x   ", rule.deviceSubclass);
        else
            std::printf("SubClass: <any>  ");
        if (rule.flags & POLICY_MATCH_PROTOCOL)
            std::printf("Protocol: %.2x   ", rule.deviceProtocol);
        else
            std::printf("Protocol: <any>  ");
        if (rule.flags & POLICY_MATCH_PORT)
            std::printf("Port: %s  ", Printable(rule.usbPort).c_str());
        else
            std::printf("Port: <any>  ");
        if (rule.flags & POLICY_MATCH_SERIAL)
            std::printf("Serial: %s\n", Printable(rule.serial).c_str());
        else
            std::printf("Serial: <any>\n");
    }
    std::printf("\n%s\n", kClosingLine);
    return true;
}

bool PrintDeviceAcl(uint32_t deviceId)
{
    API_DEVICE_RECORD device;
    // The device record is read only for the heading; if it or the rule list fails to read, false
    // returns before the header is printed.
    if (!ApiGetDeviceRecord(0, deviceId, &device))
        return false;
    uint8_t mode = 0;
    std::vector<char> rules;
    if (!ReadRuleList(&deviceId, mode, rules))
        return false;
    std::puts("\n========================= USB DEVICE ACL ========================\n");
    const char* classText = nullptr;
    if (device.flags & DEVICE_FLAG_HAS_NICKNAME) {
        std::printf("Device: %s\n\n", Printable(device.nickname).c_str());
    } else {
        std::printf("Device: %s", Printable(device.name).c_str());
        if (UsbClassText(device.deviceClass, device.deviceSubclass, device.deviceProtocol, &classText))
            std::printf(" - %s\n\n", classText);
        else
            std::printf("\n\n");
    }
    std::printf("Mode: %s\n\n", ModeText(ModeList::Acl, mode));
    PrintRules(rules.data());
    std::printf("\n%s\n", kClosingLine);
    return true;
}

bool PrintIpFilters()
{
    uint8_t mode = 0;
    std::vector<char> rules;
    // The same two-call read as a device ACL; the null device pointer selects the server's IP
    // filter list.
    if (!ReadRuleList(nullptr, mode, rules))
        return false;
    std::puts("\n===================== USB SERVER IP FILTERS =====================\n");
    std::printf("Mode: %s\n\n", ModeText(ModeList::Filters, mode));
    PrintRules(rules.data());
    std::printf("\n%s\n", kClosingLine);
    return true;
}
