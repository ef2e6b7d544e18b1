/*
 * Turns the configuration text into StoredSettings. NextConfigLine cuts it into lines, and
 * CConfigParser::ParseLine tracks the current section from the header lines. ParseKey then
 * dispatches each body line by section and key prefix to small field parsers. List entries are cut
 * at ";" by EntryValue and split at ":" by Fields, and their texts are unescaped. A rejected entry
 * adds nothing, and a rejected scalar value leaves its setting as it was, except listens=, which
 * resets the address. CGenericOptionsParser reuses the same bool parsing for the generic section
 * alone.
 */
#include "calvixd/app/configparser.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "calvixd/app/configformat.h"

namespace {

// Values 1 to 12 index CONFIG_SECTION_HEADERS at value minus 1, so this order must follow that
// array.
enum Section {
    SECTION_NONE = 0,
    SECTION_GENERIC,
    SECTION_SERVER,
    SECTION_DEVICES,
    SECTION_NICKNAMES,
    SECTION_TIMEOUTS,
    SECTION_CALLBACKS,
    SECTION_IDENTIFY,
    SECTION_POLICY,
    SECTION_IP_FILTERS,
    SECTION_ACL,
    SECTION_UNIQID,
    SECTION_QUIRKS,
};

// Compares at most strlen(prefix) characters; a text shorter than the prefix compares unequal.
bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool StartsWith(const char* text, size_t length, const char* prefix)
{
    size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

// This is a prefix match, so a header followed by trailing text or "\r\n" still selects its
// section; any other bracketed line gives SECTION_NONE.
int SectionOf(const char* line, size_t length)
{
    for (int i = 1; i <= SECTION_QUIRKS; i++) {
        if (StartsWith(line, length, CONFIG_SECTION_HEADERS[i - 1]))
            return i;
    }
    return SECTION_NONE;
}

// The value without its line end: a value runs to the end of the line.
std::string LineValue(const std::string& line, size_t keyLength)
{
    // Only "\n" is removed; a "\r" from a CRLF line stays in the value.
    std::string value = line.substr(keyLength);
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// The entry of a list key: up to the first ";", or to the line end; a value
// with neither is rejected.
bool EntryValue(const std::string& line, size_t keyLength, std::string* entry)
{
    // The ";" is searched for from the key end, so "nickname=0000000a:Desk;\n" with keyLength 9
    // gives "0000000a:Desk". A final piece holding neither ";" nor "\n" is rejected, such as a
    // piece cut at CONFIG_LINE_LIMIT.
    size_t end = line.find(';', keyLength);
    if (end == std::string::npos)
        end = line.find('\n', keyLength);
    if (end == std::string::npos)
        return false;
    *entry = line.substr(keyLength, end - keyLength);
    return true;
}

// Fields at ":", at most `limit`; the last runs to the entry end. Missing
// fields are empty.
std::vector<std::string> Fields(const std::string& entry, size_t limit)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // Splits only limit - 1 times, so with limit 2 "a:b:c" gives {"a", "b:c"}; resize then pads,
    // so with limit 4 "a:b" gives {"a", "b", "", ""}.
    while (fields.size() + 1 < limit) {
        size_t colon = entry.find(':', start);
        if (colon == std::string::npos)
            break;
        fields.push_back(entry.substr(start, colon - start));
        start = colon + 1;
    }
    fields.push_back(entry.substr(start));
    fields.resize(limit);
    return fields;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0; // counts as 0 without making the field invalid
}

// 1 to `width` characters of hex digits.
bool ParseHex(const std::string& field, size_t width, uint32_t* out)
{
    // A width of at most 8 keeps the shifted value within 32 bits. For example, "1a2b" with width
    // 4 gives 0x1A2B, while "12345" with width 4 fails.
    if (field.empty() || field.size() > width)
        return false;
    uint32_t value = 0;
    for (char c : field)
        value = value << 4 | static_cast<uint32_t>(HexDigit(c));
    *out = value;
    return true;
}

template <typename T>
bool ParseHexAs(const std::string& field, size_t width, T* out)
{
    // The cast drops no bits when width matches T, as 4 digits for uint16_t and 2 for uint8_t do
    // in the callers.
    uint32_t value;
    if (!ParseHex(field, width, &value))
        return false;
    *out = static_cast<T>(value);
    return true;
}

// A number as strtoul reads it with base 0; past 32 bits it is 0xFFFFFFFF.
uint32_t ParseNumber(const std::string& field)
{
    // Base 0 reads "0x1f" as hex 31, "017" as octal 15 and other digits as decimal; a field with
    // no number, such as an empty one, gives 0.
    unsigned long long value = strtoull(field.c_str(), nullptr, 0);
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Exactly 32 hex digits, the first two giving the first byte.
bool ParseIdentity(const std::string& field, uint8_t digest[16])
{
    if (field.size() != 32)
        return false;
    // Byte i comes from characters 2i and 2i+1, high nibble first, so "ab01..." starts with 0xAB,
    // 0x01.
    for (size_t i = 0; i < 16; i++)
        digest[i] = static_cast<uint8_t>(HexDigit(field[2 * i]) << 4 | HexDigit(field[2 * i + 1]));
    return true;
}

void ParseBool(const std::string& value, bool* out)
{
    // Leading blanks and tabs are skipped and only the start is compared, so "true\n" and "trueX"
    // both set true; any other value leaves *out unchanged.
    size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos)
        return;
    if (value.compare(i, 4, "true") == 0)
        *out = true;
    else if (value.compare(i, 5, "false") == 0)
        *out = false;
}

bool ParseMode(const std::string& value, uint8_t* mode)
{
    // The substring tests run in this order, so a value holding both "allow" and "deny" gives
    // allow; a value with none of the three leaves *mode unchanged and returns false.
    if (value.find("allow") != std::string::npos)
        *mode = FILTER_MODE_ALLOW;
    else if (value.find("deny") != std::string::npos)
        *mode = FILTER_MODE_DENY;
    else if (value.find("disable") != std::string::npos)
        *mode = FILTER_MODE_DISABLED;
    else
        return false;
    return true;
}

// At most 8 hex digits followed only by blanks or tabs; none at all is 0.
// The least significant byte is the first byte of the address.
bool ParseHexAddress(const std::string& value, ADDRESS* out)
{
    size_t digits = 0;
    uint32_t number = 0;
    while (digits < value.size() && isxdigit(static_cast<unsigned char>(value[digits]))) {
        if (digits == 8)
            return false;
        number = number << 4 | static_cast<uint32_t>(HexDigit(value[digits]));
        digits++;
    }
    // Anything after the digits other than blanks and tabs, a "\r" included, rejects the value and
    // leaves *out untouched.
    if (value.find_first_not_of(" \t", digits) != std::string::npos)
        return false;
    uint8_t bytes[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                        static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    in_addr address;
    memcpy(&address, bytes, 4);
    *out = ADDRESS(&address);
    return true;
}

void ParseInterface(const std::string& value, ADDRESS* out)
{
    in_addr address;
    // The dotted form is tried first and the hex form only when inet_pton rejects it; a value
    // neither accepts leaves *out as it was.
    if (inet_pton(AF_INET, value.c_str(), &address) == 1) {
        *out = ADDRESS(&address);
        return;
    }
    ParseHexAddress(value, out);
}

bool ParseDevice(const std::string& entry, ConfiguredDevice* d)
{
    // Fifteen fields at ":", the first being "[shared]" or "[exclude]". Because Fields pads, a
    // short entry fails on its first required hex field instead of indexing past the end.
    std::vector<std::string> f = Fields(entry, 15);
    if (f[0] == "[shared]")
        d->shareKind = SHARE_KIND_SHARED;
    else if (f[0] == "[exclude]")
        d->shareKind = SHARE_KIND_EXCLUDED;
    else
        return false;
    d->serverNumber = ParseNumber(f[1]);
    // 0xFFFFFFFF, which ParseNumber also returns for values past 32 bits, is stored as 0.
    if (d->serverNumber == 0xFFFFFFFF)
        d->serverNumber = 0;
    d->deviceId = ParseNumber(f[2]);
    if (d->deviceId == 0xFFFFFFFF)
        d->deviceId = 0;
    if (!ParseHexAs(f[3], 4, &d->vendorId) || !ParseHexAs(f[4], 4, &d->productId))
        return false;
    // A device entry must give a port or a serial; with both empty it is dropped.
    if (f[5].empty() && f[6].empty())
        return false;
    d->port = UnescapeConfigText(f[5]);
    d->serial = UnescapeConfigText(f[6]);
    d->name = UnescapeConfigText(f[7]);
    // The default name uses the raw hex fields, e.g. "USB device VendorId 1a2b ProductId 0001".
    if (d->name.empty())
        d->name = "USB device VendorId " + f[3] + " ProductId " + f[4];
    d->nickname = UnescapeConfigText(f[8]);
    if (!ParseHexAs(f[9], 2, &d->deviceClass) || !ParseHexAs(f[10], 2, &d->subClass) ||
        !ParseHexAs(f[11], 2, &d->protocol))
        return false;
    d->timeout = ParseNumber(f[12]);
    d->bcdDevice = 0;
    // An empty bcdDevice field keeps 0; a present one must be 1 to 4 hex digits.
    if (!f[14].empty() && !ParseHexAs(f[14], 4, &d->bcdDevice))
        return false;
    // The flags are derived from the parsed values, not read from the file.
    d->flags = 0;
    if (!d->serial.empty())
        d->flags |= CONFIGURED_FLAG_SERIAL;
    if (!d->nickname.empty())
        d->flags |= CONFIGURED_FLAG_NICKNAME;
    if (d->timeout != 0)
        d->flags |= CONFIGURED_FLAG_TIMEOUT;
    return true;
}

bool ParseCallback(const std::string& entry, ConfiguredCallback* c)
{
    // Four fields: bracketed words, host, port and id. The words are found anywhere in the first
    // field, in any order, and unknown words are ignored.
    std::vector<std::string> f = Fields(entry, 4);
    const std::string& words = f[0];
    c->flags = 0;
    if (words.find("[auto]") != std::string::npos)
        c->flags |= CALLBACK_FLAG_AUTO;
    if (words.find("[callback]") != std::string::npos)
        c->flags |= CALLBACK_FLAG_CALLBACK;
    if (words.find("[incomming]") != std::string::npos)
        c->flags |= CALLBACK_FLAG_INCOMING;
    if (words.find("[allowclientcontrol]") != std::string::npos)
        c->flags |= CALLBACK_FLAG_ALLOW_CLIENT_CONTROL;
    if (words.find("[tcp]") != std::string::npos)
        c->flags |= CALLBACK_FLAG_TCP;
    // With no kind bit among the words, the connection defaults to TCP.
    if ((c->flags & CALLBACK_KIND_MASK) == 0)
        c->flags |= CALLBACK_FLAG_TCP;
    c->host = UnescapeConfigText(f[1]);
    uint32_t port = ParseNumber(f[2]);
    c->id = ParseNumber(f[3]);
    // Port must be 1 to 0xFFFE and id neither 0 nor 0xFFFFFFFF; since ParseNumber gives 0 for an
    // empty field, both are required.
    if (port == 0 || port >= 0xFFFF || c->id == 0 || c->id == 0xFFFFFFFF)
        return false;
    c->port = static_cast<uint16_t>(port);
    // Only an outgoing callback, one with [callback] and without [incomming], gets
    // CALLBACK_ID_BASE set in its id.
    if ((c->flags & CALLBACK_FLAG_CALLBACK) && !(c->flags & CALLBACK_FLAG_INCOMING))
        c->id |= CALLBACK_ID_BASE;
    return true;
}

bool ParsePolicyRule(const std::string& entry, DevicePolicyRule* rule)
{
    // Nine fields, with f[0] the name. Each of the five numeric ones is optional: an empty field
    // leaves its flag clear and its value 0, and a present but malformed one drops the whole rule.
    std::vector<std::string> f = Fields(entry, 9);
    rule->name = UnescapeConfigText(f[0]);
    struct Numeric {
        const std::string& field;
        size_t width;
        uint32_t flag;
    };
    uint32_t values[5] = {};
    const Numeric numeric[] = {{f[1], 4, POLICY_FLAG_VID},   {f[2], 4, POLICY_FLAG_PID},
                               {f[4], 2, POLICY_FLAG_CLASS}, {f[5], 2, POLICY_FLAG_SUBCLASS},
                               {f[6], 2, POLICY_FLAG_PROTOCOL}};
    rule->flags = 0;
    for (size_t i = 0; i < 5; i++) {
        if (numeric[i].field.empty())
            continue;
        if (!ParseHex(numeric[i].field, numeric[i].width, &values[i]))
            return false;
        rule->flags |= numeric[i].flag;
    }
    rule->vendorId = static_cast<uint16_t>(values[0]);
    rule->productId = static_cast<uint16_t>(values[1]);
    rule->deviceClass = static_cast<uint8_t>(values[2]);
    rule->subClass = static_cast<uint8_t>(values[3]);
    rule->protocol = static_cast<uint8_t>(values[4]);
    rule->port = UnescapeConfigText(f[7]);
    rule->serial = UnescapeConfigText(f[8]);
    // Port and serial mark the rule only when non-empty after unescaping.
    if (!rule->port.empty())
        rule->flags |= POLICY_FLAG_PORT;
    if (!rule->serial.empty())
        rule->flags |= POLICY_FLAG_SERIAL;
    return true;
}

bool ParseQuirk(const std::string& entry, DeviceQuirk* quirk)
{
    // Four fields: vendor and product are required hex, and the options in f[3] are words
    // separated by commas, blanks or tabs.
    std::vector<std::string> f = Fields(entry, 4);
    if (!ParseHexAs(f[0], 4, &quirk->vendorId) || !ParseHexAs(f[1], 4, &quirk->productId))
        return false;
    quirk->flags = 0;
    quirk->resetMode = RESET_MODE_NOT_SET;
    struct Word {
        const char* text;
        int resetMode; // -1: a flag word
        uint32_t flag;
    };
    // Reset words set resetMode, and the last one in the list wins; the other words OR in a flag.
    // Matching is by prefix, so "ResetSoftly" matches ResetSoft, and its tail "ly" is then skipped
    // as an unknown word.
    static const Word WORDS[] = {
        {"ResetDisabled", 0, 0},         {"ResetSoft", 1, 0},
        {"ResetHard", 2, 0},             {"ResetReplug", 3, 0},
        {"NoResetOnShare", -1, QUIRK_NO_RESET_ON_SHARE}, {"IgnoreSerial", -1, QUIRK_IGNORE_SERIAL},
    };
    const std::string& options = f[3];
    size_t pos = 0;
    for (;;) {
        pos = options.find_first_not_of(", \t", pos);
        if (pos == std::string::npos)
            break;
        bool matched = false;
        for (const Word& word : WORDS) {
            size_t n = strlen(word.text);
            if (options.compare(pos, n, word.text) == 0) {
                if (word.resetMode >= 0)
                    quirk->resetMode = static_cast<uint8_t>(word.resetMode);
                else
                    quirk->flags |= word.flag;
                pos += n;
                matched = true;
                break;
            }
        }
        // An unknown word is skipped up to the next separator; npos there makes the next
        // find_first_not_of return npos and end the loop.
        if (!matched)
            pos = options.find_first_of(", \t", pos);
    }
    return true;
}

// "%.8x" id, ":", and the rest of the entry.
bool IdAndValue(const std::string& entry, uint32_t* id, std::string* value)
{
    // The id is 1 to 8 hex digits; with limit 2 the value keeps every further ":".
    std::vector<std::string> f = Fields(entry, 2);
    if (!ParseHex(f[0], 8, id))
        return false;
    *value = f[1];
    return true;
}

} // namespace

bool NextConfigLine(const char* text, size_t length, size_t* pos, const char** line, size_t* lineLength)
{
    if (*pos >= length)
        return false;
    size_t start = *pos;
    size_t end = start;
    // A line longer than the limit is cut, so a 20000-character line ending in "\n" arrives as
    // pieces of 16383 and 3617 characters. The last line comes without "\n" when the text ends
    // without one.
    while (end < length && end - start < CONFIG_LINE_LIMIT) {
        if (text[end++] == '\n')
            break;
    }
    *line = text + start;
    *lineLength = end - start;
    *pos = end;
    return true;
}

void CConfigParser::ParseText(const char* text, size_t length, StoredSettings* settings)
{
    // A fresh parser starts outside every section, so text before the first header is ignored.
    CConfigParser parser(settings);
    size_t pos = 0;
    const char* line;
    size_t lineLength;
    while (NextConfigLine(text, length, &pos, &line, &lineLength))
        parser.ParseLine(line, lineLength);
}

void CConfigParser::ParseLine(const char* line, size_t length)
{
    // A line that starts with "[" ends the section and is examined as a
    // header, so adjacent sections need no blank line between them.
    if (length > 0 && line[0] == '[') {
        // An unknown header sets SECTION_NONE, so its lines are skipped until the next known
        // header.
        m_section = SectionOf(line, length);
        return;
    }
    if (m_section == SECTION_NONE)
        return;
    // Where a line holds a NUL, the reader's buffer ends there.
    const void* nul = memchr(line, 0, length);
    if (nul)
        length = static_cast<size_t>(static_cast<const char*>(nul) - line);
    ParseKey(std::string(line, length));
}

void CConfigParser::ParseKey(const std::string& line)
{
    StoredSettings* s = m_settings;
    std::string entry;
    uint32_t id = 0;
    std::string value;
    // The key lengths passed to LineValue and EntryValue are the lengths of these key strings,
    // e.g. 9 for "eventlog=".
    auto key = [&](const char* name) { return StartsWith(line, name); };
    switch (m_section) {
    case SECTION_GENERIC:
        if (key("eventlog="))
            ParseBool(LineValue(line, 9), &s->eventlog);
        else if (key("debuglog="))
            ParseBool(LineValue(line, 9), &s->debuglog);
        break;
    case SECTION_SERVER:
        if (key("tcpport=")) {
            std::string text = LineValue(line, 8);
            size_t digits = 0;
            // Counts up to six leading decimal digits, where six means too long. "8080" sets 8080
            // and "0" sets 0, while "123456", "70000" or a value with no digits leave tcpPort
            // unchanged.
            while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 6)
                digits++;
            uint32_t port = digits ? static_cast<uint32_t>(strtoul(text.substr(0, digits).c_str(), nullptr, 10))
                                   : 0x10000;
            if (digits && digits < 6 && port <= 0xFFFF)
                s->tcpPort = static_cast<uint16_t>(port);
        } else if (key("interface=")) {
            // interface= and listens= both write listenV4, so the later line wins. A bad
            // interface= value keeps the address; a bad listens= value resets it to ADDRESS().
            ParseInterface(LineValue(line, 10), &s->listenV4);
        } else if (key("listens=")) {
            if (!ParseHexAddress(LineValue(line, 8), &s->listenV4))
                s->listenV4 = ADDRESS();
        } else if (key("startup=")) {
            // Any value containing "autosharing" turns sharing on; any other startup= line turns
            // it off.
            s->autoShare = LineValue(line, 8).find("autosharing") != std::string::npos ? 1 : 0;
        }
        break;
    case SECTION_DEVICES:
        if (key("usbdevice=") && EntryValue(line, 10, &entry)) {
            ConfiguredDevice device;
            if (ParseDevice(entry, &device))
                s->devices.push_back(std::move(device));
        }
        break;
    case SECTION_NICKNAMES:
        if (key("nickname=") && EntryValue(line, 9, &entry) && IdAndValue(entry, &id, &value))
            s->nicknames[id] = UnescapeConfigText(value);
        break;
    case SECTION_TIMEOUTS:
        if (key("timeout=") && EntryValue(line, 8, &entry) && IdAndValue(entry, &id, &value)) {
            uint32_t seconds = ParseNumber(value);
            // 0 and the 0xFFFFFFFF clamp are not stored, so such a line leaves any earlier timeout
            // for that id in place.
            if (seconds != 0 && seconds != 0xFFFFFFFF)
                s->timeouts[id] = seconds;
        }
        break;
    case SECTION_CALLBACKS:
        if (key("usbserver=") && EntryValue(line, 10, &entry)) {
            ConfiguredCallback callback;
            if (ParseCallback(entry, &callback))
                s->callbacks.push_back(std::move(callback));
        }
        break;
    case SECTION_IDENTIFY:
    case SECTION_UNIQID: {
        // Both sections use one entry form, an id and 32 hex digits, and differ only in key and
        // destination list; duplicates are kept.
        const char* name = m_section == SECTION_IDENTIFY ? "identify=" : "usbserver=";
        IdentityEntry identity;
        if (key(name) && EntryValue(line, strlen(name), &entry) && IdAndValue(entry, &identity.id, &value) &&
            ParseIdentity(value, identity.digest))
            (m_section == SECTION_IDENTIFY ? s->identities : s->uniqids).push_back(identity);
        break;
    }
    case SECTION_POLICY:
        if (key("policymode=")) {
            ParseMode(LineValue(line, 11), &s->policyMode);
        } else if (key("policyrule=") && EntryValue(line, 11, &entry)) {
            DevicePolicyRule rule;
            if (ParsePolicyRule(entry, &rule))
                s->policyRules.push_back(std::move(rule));
        }
        break;
    case SECTION_IP_FILTERS:
        if (key("ipfiltersmode="))
            ParseMode(LineValue(line, 14), &s->ipFilterMode);
        else if (key("ipfiltersrule=") && EntryValue(line, 14, &entry))
            s->ipFilterRules.push_back(UnescapeConfigText(entry));
        break;
    case SECTION_ACL:
        if (key("aclmode=") && EntryValue(line, 8, &entry) && IdAndValue(entry, &id, &value)) {
            // Unlike policymode= and ipfiltersmode=, the mode here must match exactly; any other
            // value, such as one with trailing blanks, is ignored.
            if (value == "allow")
                s->aclModes[id] = FILTER_MODE_ALLOW;
            else if (value == "deny")
                s->aclModes[id] = FILTER_MODE_DENY;
            else if (value == "disable")
                s->aclModes[id] = FILTER_MODE_DISABLED;
        } else if (key("aclrule=") && EntryValue(line, 8, &entry) && IdAndValue(entry, &id, &value)) {
            // Rules for one id accumulate in file order.
            s->aclRules[id].push_back(UnescapeConfigText(value));
        }
        break;
    case SECTION_QUIRKS:
        if (key("quirk=") && EntryValue(line, 6, &entry)) {
            DeviceQuirk quirk;
            if (ParseQuirk(entry, &quirk))
                s->quirks.push_back(quirk);
        }
        break;
    default:
        break;
    }
}

void CGenericOptionsParser::ParseLine(const char* line, size_t length)
{
    if (!m_inside) {
        // Outside the section, each line is tested only as the generic header, so keys before it
        // are ignored.
        m_inside = StartsWith(line, length, CONFIG_SECTION_HEADERS[SECTION_GENERIC - 1]);
        return;
    }
    if (length > 0 && line[0] == '[') {
        m_inside = false;
        return;
    }
    // Truncates at a NUL the same way as CConfigParser::ParseLine, so both readers see identical
    // values.
    const void* nul = memchr(line, 0, length);
    if (nul)
        length = static_cast<size_t>(static_cast<const char*>(nul) - line);
    std::string text(line, length);
    if (StartsWith(text, "eventlog="))
        ParseBool(LineValue(text, 9), m_eventlog);
    else if (StartsWith(text, "debuglog="))
        ParseBool(LineValue(text, 9), m_debuglog);
}
