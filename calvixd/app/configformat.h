// The lexical parts of calvixd's configuration file that its reader and its
// writer share: the section headers and the escaping of texts.
#pragma once

#include <string>

// The twelve sections in the order they are written.
constexpr const char* CONFIG_SECTION_HEADERS[12] = {
    "[Generic options section]",
    "[Local USB server section]",
    "[Local USB devices section]",
    "[USB device nicknames section]",
    "[USB device inactivity timeouts section]",
    "[Callback connection to USB client section]",
    "[Identify USB devices section]",
    "[USB server device policy section]",
    "[IP filters section]",
    "[USB device ACL section]",
    "[USB servers uniqid section]",
    "[USB device quirks section]",
};

// "%" "]" "[" ":" ";" and the line breaks as "%25" "%5d" "%5b" "%3a" "%3b"
// "%0a" "%0d"; UnescapeConfigText in the reverse order. A round trip never
// makes a line break, so a stored text cannot add lines to the file.
std::string EscapeConfigText(const std::string& text);
std::string UnescapeConfigText(const std::string& text);
