/*
 * Builds the XML service-group text that the Avahi daemon reads, and writes it to disk.
 * avahiServiceFileText only formats the text, and writeAvahiServiceFile only stores bytes it is
 * given, so a caller builds the text first and then hands it over.
 */
#include "ovusbd/dnssd/avahiservicefile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ovusbd/base/log.h"

namespace {

// Each byte is copied or replaced by its entity in one pass. Multibyte UTF-8 bytes never match the
// five cases and pass through unchanged, so "A&B" becomes "A&amp;B".
std::string escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p; break;
        }
    }
    return out;
}

} // namespace

std::string avahiServiceFileText(const char* name, bool ipv6, const char* type, int port, const char* txt) {
    std::string text = "<service-group>\n";
    text += "\t<name>" + escaped(name) + "</name>\n";
    text += std::string("\t<service protocol=\"") + (ipv6 ? "ipv6" : "ipv4") + "\">\n";
    text += "\t\t<type>" + escaped(type) + "</type>\n";
    text += "\t\t<port>" + std::to_string(port) + "</port>\n";
    text += "\t\t<txt-record>" + escaped(txt) + "</txt-record>\n";
    text += "\t</service>\n";
    text += "</service-group>";
    return text;
}

bool writeAvahiServiceFile(const char* path, const std::string& text) {
    // O_TRUNC makes a rewrite replace the earlier contents. O_NOFOLLOW makes open fail instead of
    // following a symbolic link at the final path component.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        const int error = errno;
        logMessage(3, "Error %d opening %s, %s", error, path, strerror(error));
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns zero would repeat forever, so it is reported as EIO.
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            logMessage(3, "Error %d writing %s, %s", error, path, strerror(error));
            close(fd);
            unlink(path);
            return false;
        }
        done += size_t(n);
    }
    // close can report a delayed write error, so a failure here also removes the file.
    if (close(fd) != 0) {
        const int error = errno;
        logMessage(3, "Error %d writing %s, %s", error, path, strerror(error));
        unlink(path);
        return false;
    }
    return true;
}
