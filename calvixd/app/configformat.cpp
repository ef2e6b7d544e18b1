/*
 * Escapes and unescapes config texts by plain substring replacement on a copy of the text, one
 * pass for each special character.
 */
#include "calvixd/app/configformat.h"

#include <cstring>

namespace {

void ReplaceAll(std::string* text, const char* from, const char* to)
{
    size_t fromLength = strlen(from);
    size_t toLength = strlen(to);
    // Searching again from at + toLength skips the text just inserted, so a "%" that became "%25"
    // is not matched again.
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + toLength))
        text->replace(at, fromLength, to);
}

} // namespace

std::string EscapeConfigText(const std::string& text)
{
    std::string out = text;
    ReplaceAll(&out, "%", "%25");
    ReplaceAll(&out, "]", "%5d");
    ReplaceAll(&out, "[", "%5b");
    ReplaceAll(&out, ":", "%3a");
    ReplaceAll(&out, ";", "%3b");
    ReplaceAll(&out, "\n", "%0a");
    ReplaceAll(&out, "\r", "%0d");
    return out;
}

std::string UnescapeConfigText(const std::string& text)
{
    std::string out = text;
    ReplaceAll(&out, "%0d", "\r");
    ReplaceAll(&out, "%0a", "\n");
    ReplaceAll(&out, "%3b", ";");
    ReplaceAll(&out, "%3a", ":");
    ReplaceAll(&out, "%5b", "[");
    ReplaceAll(&out, "%5d", "]");
    // "%25" goes last so that "%253a" yields "%3a" rather than ":".
    ReplaceAll(&out, "%25", "%");
    return out;
}
