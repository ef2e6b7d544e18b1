#include "ovusbd/base/scriptcommand.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ovusbd/base/log.h"
#include "ovusbd/base/shellcommand.h"
#include "ovusbd/base/util.h"

namespace {

// How /bin/sh reads the text around a placeholder. Each kind is one level
// of a stack: "$(" opens a command inside double quotes, "${" a word whose
// quoting is its parent's, and so on.
enum class Kind {
    kCommand,    // plain shell text: the top level, "$(...)", inside backquotes
    kDouble,     // "..."
    kSingle,     // '...'
    kArithmetic, // $((...))
    kParameter,  // ${...}
    kHeredoc,    // the lines of a here-document
    kComment,    // # to the end of the line
};

struct Heredoc {
    std::string delimiter;  // quotes removed
    bool quoted;            // nothing in its lines is expanded
    bool stripTabs;         // <<-
};

struct Frame {
    explicit Frame(Kind k) : kind(k) {}
    Kind kind;
    bool closesOnParen = false;  // a command opened by "$("
    bool backquote = false;      // a command opened by '`'
    bool inDouble = false;       // kParameter inside double quotes
    int depth = 0;               // open '(' of a command or arithmetic
    std::vector<Heredoc> pending;  // kCommand: bodies that start at its next newline
    Heredoc heredoc{"", false, false};  // kHeredoc
    bool lineStart = true;       // kHeredoc
};

bool variableNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "OVUSBD_" and the placeholder's name between its dollar signs; a name
// that cannot be a shell variable's gets its index instead.
std::string variableFor(const char* placeholder, size_t index) {
    const size_t length = strlen(placeholder);
    std::string name(placeholder + 1, length - 2);
    bool valid = !name.empty();
    for (char c : name) {
        valid = valid && variableNameChar(c);
    }
    return "OVUSBD_" + (valid ? name : std::to_string(index));
}

bool controlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string withoutControls(const char* value) {
    std::string out;
    for (const char* p = value; *p != '\0'; ++p) {
        out += controlCharacter(static_cast<unsigned char>(*p)) ? '_' : *p;
    }
    return out;
}

// A value made only of characters that no shell context treats specially
// (every number, address and plain name) is written in as it is.
bool plainValue(const std::string& value) {
    if (value.empty()) {
        return false;  // as a reference it stays one (empty) word
    }
    for (unsigned char c : value) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && strchr(".-_:/@+,", c) == nullptr) {
            return false;
        }
    }
    return true;
}

// value as one single-quoted shell word.
std::string singleQuoted(const std::string& value) {
    std::string word = "'";
    for (char c : value) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

bool startsWord(char previous) {
    return previous == '\0' || strchr(" \t\n;&|()<>", previous) != nullptr;
}

bool endsHeredocWord(char c) {
    return c == '\0' || strchr(" \t\n;&|<>()", c) != nullptr;
}

struct Filler {
    const char* command;
    const char* const* pairs;
    size_t count;
    std::vector<bool> used;
    std::string body;
    std::vector<Frame> stack;
    size_t i = 0;
    // A backslash of the command that escapes the next character: where it
    // stands in body, or npos.
    size_t escapeAt = std::string::npos;
    char previous = '\0';

    Frame& top() { return stack.back(); }

    // The placeholder that starts at command[at], or count.
    size_t placeholderAt(size_t at) const {
        for (size_t p = 0; command[at] == '$' && p < count; ++p) {
            const char* placeholder = pairs[2 * p];
            const size_t length = placeholder != nullptr ? strlen(placeholder) : 0;
            if (length >= 2 && strncmp(command + at, placeholder, length) == 0) {
                return p;
            }
        }
        return count;
    }

    // Writes the value of placeholder p in the form that reads as exactly
    // the value where it stands.
    void putValue(size_t p) {
        const std::string value = withoutControls(pairs[2 * p + 1] != nullptr ? pairs[2 * p + 1] : "");
        const Frame& frame = top();
        const bool escaped = escapeAt != std::string::npos;
        escapeAt = std::string::npos;
        if (plainValue(value) || (frame.kind == Kind::kHeredoc && frame.heredoc.quoted)) {
            // As the command reads with the value written in: nothing in
            // it is special there.
            body += value;
            return;
        }
        const std::string reference = "${" + variableFor(pairs[2 * p], p) + "}";
        used[p] = true;
        switch (frame.kind) {
            case Kind::kCommand:
                // A backslash would escape the quote: it would only have
                // escaped the value's first character, which a quoted
                // reference keeps as it is anyway.
                if (escaped) {
                    body.pop_back();
                }
                body += "\"" + reference + "\"";
                break;
            case Kind::kParameter:
                if (frame.inDouble) {
                    body += (escaped ? "\\" : "") + reference;
                } else {
                    if (escaped) {
                        body.pop_back();
                    }
                    body += "\"" + reference + "\"";
                }
                break;
            case Kind::kDouble:
            case Kind::kHeredoc:
                // There a backslash before a character that is not special
                // stays, as it would before the value written in.
                body += (escaped ? "\\" : "") + reference;
                break;
            case Kind::kSingle:
                body += "'\"" + reference + "\"'";
                break;
            case Kind::kArithmetic:
            case Kind::kComment:
                body += reference;
                break;
        }
    }

    void copy(size_t n) {
        body.append(command + i, n);
        previous = command[i + n - 1];
        i += n;
    }

    void push(Frame frame, size_t opener) {
        copy(opener);
        stack.push_back(std::move(frame));
    }

    // "<<" or "<<-": the word after it is the delimiter of a body that
    // starts at the next newline of this command. Only the operator is
    // copied here; the word is read on as any other text, as the shell
    // reads it (its quotes only say the body is not expanded).
    void hereDocument() {
        Heredoc h{"", false, false};
        size_t n = 2;
        if (command[i + n] == '-') {
            h.stripTabs = true;
            n++;
        }
        size_t at = i + n;
        while (command[at] == ' ' || command[at] == '\t') at++;
        char quote = '\0';
        while (command[at] != '\0' && (quote != '\0' || !endsHeredocWord(command[at]))) {
            const char c = command[at];
            const size_t p = placeholderAt(at);
            if (p < count) {
                h.delimiter += withoutControls(pairs[2 * p + 1] != nullptr ? pairs[2 * p + 1] : "");
                at += strlen(pairs[2 * p]);
            } else if (quote != '\0' && c == quote) {
                quote = '\0';
                at++;
            } else if (quote == '\0' && (c == '\'' || c == '"')) {
                h.quoted = true;
                quote = c;
                at++;
            } else if (quote != '\'' && c == '\\' && command[at + 1] != '\0') {
                h.quoted = true;
                h.delimiter += command[at + 1];
                at += 2;
            } else {
                h.delimiter += c;
                at++;
            }
        }
        top().pending.push_back(h);
        copy(n);
    }

    // At the start of a line of a here-document: true when the line ends it
    // (the line is copied and the frame closed).
    bool heredocEnds() {
        Frame& frame = top();
        frame.lineStart = false;
        const char* end = strchr(command + i, '\n');
        const size_t length = end != nullptr ? size_t(end - (command + i)) : strlen(command + i);
        size_t skip = 0;
        while (frame.heredoc.stripTabs && skip < length && command[i + skip] == '\t') skip++;
        if (std::string(command + i + skip, length - skip) != frame.heredoc.delimiter) {
            return false;
        }
        if (length > 0) {
            copy(length);
        }
        stack.pop_back();
        return true;
    }

    // One character (or opener) of the command in a frame that reads
    // commands, expansions or double quotes.
    void expansionOrCopy(bool commands) {
        const char c = command[i];
        if (c == '$' && command[i + 1] == '(' && command[i + 2] == '(') {
            push(Frame(Kind::kArithmetic), 3);
        } else if (c == '$' && command[i + 1] == '(') {
            Frame f(Kind::kCommand);
            f.closesOnParen = true;
            push(std::move(f), 2);
        } else if (c == '$' && command[i + 1] == '{') {
            Frame f(Kind::kParameter);
            f.inDouble = top().kind == Kind::kDouble || (top().kind == Kind::kParameter && top().inDouble) ||
                         (top().kind == Kind::kHeredoc);
            push(std::move(f), 2);
        } else if (c == '`' && !(commands && top().backquote)) {
            Frame f(Kind::kCommand);
            f.backquote = true;
            push(std::move(f), 1);
        } else {
            copy(1);
        }
    }

    void step() {
        Frame& frame = top();
        const char c = command[i];
        const bool escaped = escapeAt != std::string::npos;
        if (escaped && frame.kind != Kind::kSingle && frame.kind != Kind::kComment) {
            escapeAt = std::string::npos;
            copy(1);
            return;
        }
        switch (frame.kind) {
            case Kind::kCommand:
                if (c == '\\') {
                    escapeAt = body.size();
                    copy(1);
                } else if (c == '\'') {
                    push(Frame(Kind::kSingle), 1);
                } else if (c == '"') {
                    push(Frame(Kind::kDouble), 1);
                } else if (c == '`' && frame.backquote) {
                    copy(1);
                    stack.pop_back();
                } else if (c == '#' && startsWord(previous)) {
                    push(Frame(Kind::kComment), 1);
                } else if (c == '<' && command[i + 1] == '<') {
                    hereDocument();
                } else if (c == '(') {
                    frame.depth++;
                    copy(1);
                } else if (c == ')' && frame.closesOnParen && frame.depth == 0) {
                    copy(1);
                    stack.pop_back();
                } else if (c == ')') {
                    frame.depth -= frame.depth > 0 ? 1 : 0;
                    copy(1);
                } else if (c == '\n' && !frame.pending.empty()) {
                    copy(1);
                    Frame body(Kind::kHeredoc);
                    body.heredoc = frame.pending.front();
                    frame.pending.erase(frame.pending.begin());
                    stack.push_back(std::move(body));
                } else {
                    expansionOrCopy(true);
                }
                break;
            case Kind::kDouble:
                if (c == '\\') {
                    escapeAt = body.size();
                    copy(1);
                } else if (c == '"') {
                    copy(1);
                    stack.pop_back();
                } else {
                    expansionOrCopy(false);
                }
                break;
            case Kind::kSingle:
                copy(1);
                if (c == '\'') {
                    stack.pop_back();
                }
                break;
            case Kind::kArithmetic:
                if (c == '(') {
                    frame.depth++;
                    copy(1);
                } else if (c == ')' && frame.depth > 0) {
                    frame.depth--;
                    copy(1);
                } else if (c == ')') {
                    copy(command[i + 1] == ')' ? 2 : 1);
                    stack.pop_back();
                } else {
                    expansionOrCopy(false);
                }
                break;
            case Kind::kParameter:
                if (c == '\\') {
                    escapeAt = body.size();
                    copy(1);
                } else if (c == '}') {
                    copy(1);
                    stack.pop_back();
                } else if (c == '\'' && !frame.inDouble) {
                    push(Frame(Kind::kSingle), 1);
                } else if (c == '"') {
                    push(Frame(Kind::kDouble), 1);
                } else {
                    expansionOrCopy(false);
                }
                break;
            case Kind::kHeredoc:
                if (c == '\n') {
                    copy(1);
                    frame.lineStart = true;
                } else if (frame.heredoc.quoted) {
                    copy(1);
                } else if (c == '\\') {
                    escapeAt = body.size();
                    copy(1);
                } else {
                    expansionOrCopy(false);
                }
                break;
            case Kind::kComment:
                copy(1);
                if (c == '\n') {
                    stack.pop_back();
                }
                break;
        }
    }

    std::string run() {
        stack.push_back(Frame(Kind::kCommand));
        while (command[i] != '\0') {
            if (top().kind == Kind::kHeredoc && top().lineStart && heredocEnds()) {
                continue;
            }
            const size_t p = placeholderAt(i);
            if (p < count) {
                i += strlen(pairs[2 * p]);
                putValue(p);
                previous = 'x';
                continue;
            }
            step();
        }
        std::string line;
        for (size_t p = 0; p < count; ++p) {
            if (used[p]) {
                const char* value = pairs[2 * p + 1] != nullptr ? pairs[2 * p + 1] : "";
                line += variableFor(pairs[2 * p], p) + "=" + singleQuoted(withoutControls(value)) + "; ";
            }
        }
        return line + body;
    }
};

}  // namespace

char* fillScriptCommand(const char* command, const char* const* pairs, size_t pairCount) {
    if (command == nullptr) {
        return nullptr;
    }
    const size_t count = pairs != nullptr ? pairCount / 2 : 0;
    Filler filler{command, pairs, count, std::vector<bool>(count, false), {}, {}};
    return strdup(filler.run().c_str());
}

char* showScriptCommand(const char* command, const char* const* pairs, size_t pairCount) {
    if (command == nullptr) {
        return nullptr;
    }
    const size_t count = pairs != nullptr ? pairCount / 2 : 0;
    std::string shown;
    for (size_t i = 0; command[i] != '\0';) {
        size_t match = count;
        for (size_t p = 0; command[i] == '$' && p < count; ++p) {
            const char* placeholder = pairs[2 * p];
            const size_t length = placeholder != nullptr ? strlen(placeholder) : 0;
            if (length >= 2 && strncmp(command + i, placeholder, length) == 0) {
                match = p;
                break;
            }
        }
        if (match < count) {
            shown += withoutControls(pairs[2 * match + 1] != nullptr ? pairs[2 * match + 1] : "");
            i += strlen(pairs[2 * match]);
        } else {
            shown += controlCharacter(static_cast<unsigned char>(command[i])) ? '_' : command[i];
            ++i;
        }
    }
    return strdup(shown.c_str());
}

char* replaceShellSafe(char* text, const char* placeholder, const char* value) {
    if (text == nullptr) {
        return nullptr;
    }
    char* safe = makeShellSafe(value != nullptr ? value : "");
    char* replaced = safe != nullptr ? replacePlaceholder(text, placeholder, safe) : nullptr;
    free(safe);
    free(text);
    return replaced;
}

int runScriptForExitCode(const char* command, const char* name, const char* runningText) {
    const int status = runShellCommand(command);
    if (status < 0) {
        logMessage(3, "Error %d starting %s, %s", -status, name, strerror(-status));
        return -1;
    }
    // The wait status carries no errno; what errno holds is logged as the
    // server always did.
    const int error = errno;
    if (WIFSIGNALED(status)) {
        logMessage(3, "Error %d unhandled signal %d:%d running %s, %s", error, (status >> 8) & 0xff, status & 0x7f,
                   name, strerror(error));
        return -1;
    }
    if (!WIFEXITED(status)) {
        logMessage(3, "Error %d running %s, %s", error, runningText, strerror(error));
        return -1;
    }
    return WEXITSTATUS(status);
}
