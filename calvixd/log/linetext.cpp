/*
 * Treats bytes below 0x20 and the byte 0x7F as control bytes, and either detects them or swaps
 * each for '?', so the text's length never changes.
 */
#include "calvixd/log/linetext.h"

namespace {

bool IsControl(char c)
{
    // The unsigned cast keeps bytes of 0x80 and above from turning negative, so UTF-8 bytes pass
    // untouched.
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

bool HasControlCharacters(const std::string& text)
{
    for (char c : text) {
        if (IsControl(c))
            return true;
    }
    return false;
}

std::string ReplaceControlCharacters(const std::string& text)
{
    std::string safe(text);
    for (char& c : safe) {
        if (IsControl(c))
            c = '?';
    }
    return safe;
}
