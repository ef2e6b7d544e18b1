#include "ovusbd/base/scriptcommand.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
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
    kArithmetic, // $((...)), ((...)), $[...]
    kParameter,  // ${...}
    kHeredoc,    // the lines of a here-document
    kComment,    // # to the end of the line
};

// What the simple command a word belongs to does with its words. Only a
// command known to take its words as text gets values that are not numbers:
// bash evaluates a variable's value as arithmetic wherever it reads a
// number or a variable's name, and an array subscript in it runs commands.
enum class Command {
    kNone,         // before the command word: assignments, redirections, keywords
    kPlain,        // a program, or a builtin that reads its words as text
    kEvaluating,   // may read a word as a number, a name or code (let, read, unset, a function...)
    kPrintf,       // text, unless its first word is an option (-v NAME)
    kTest,         // [ and test: text, but for the word after -v or -R
    kDeclare,      // declare, local, export...: NAME=VALUE is text while no option may make NAME an integer
    kBrackets,     // [[ ]]: judged word by word when it closes
    kForName,      // for, select: the variable's name
    kForWords,     // "in" and the words
    kFunctionName, // function NAME
    kCaseSubject,  // case WORD
    kCaseIn,       // case WORD in
    kCasePattern,  // patterns up to ')'
};

// How far a word reads as NAME[SUBSCRIPT]+=VALUE.
enum class Assignment { kName, kSubscript, kAfterSubscript, kPlus, kValue, kNone };

// Where in ${...} the scanner stands.
enum class ParameterPart { kStart, kName, kSubscript, kAfter, kColon, kNumber, kWord, kAssign };

struct Word {
    bool started = false;
    bool pure = true;    // no expansion and no value: text is what the shell reads
    bool slash = false;  // a literal '/': as a command word, a program's path
    std::string text;    // its literal characters, quotes removed
    Assignment assignment = Assignment::kName;
    int subscriptDepth = 0;
    int bracketId = -1;  // in [[ ]]: the verdict its values wait for
};

struct BracketWord {
    bool pure;
    std::string text;
};

struct Heredoc {
    std::string rawDelimiter;  // quotes removed, placeholders as written: the line of the command that ends it
    std::string delimiter;     // as the shell reads it from the written word
    bool quoted = false;       // nothing in its lines is expanded
    bool stripTabs = false;    // <<-
    bool rename = false;       // a value cannot stand in its word, or a written line equals it
    bool evaluating = false;   // its command may evaluate what it reads
    size_t wordAt = 0;         // the written word in the body
    size_t wordLength = 0;
    std::vector<std::string> lines;  // written, as the shell compares them
};

struct Frame {
    explicit Frame(Kind k) : kind(k) {}
    Kind kind;
    bool closesOnParen = false;  // a command opened by "$("
    bool backquote = false;      // a command opened by '`'
    bool inDouble = false;       // kParameter inside double quotes
    char closer = ')';           // kArithmetic: "))" or ']' of "$["
    int depth = 0;               // open '(' of a command or arithmetic
    // kCommand
    std::vector<Heredoc> pending;  // bodies that start at its next newline
    size_t pendingOfCommand = 0;   // the first of them its current command wrote
    bool commandStart = true;      // the next word may be the command word
    Command command = Command::kNone;
    std::string commandName;       // the pure command word
    int words = 0;                 // after the command word
    bool printfText = false;       // printf's first word is no option
    std::string previous;          // kTest: the word before
    bool previousPure = true;
    bool declareSafe = true;       // kDeclare: no option may make a name an integer
    bool redirect = false;         // the next word is a redirection's
    bool redirectInput = false;    // ...one that feeds the command's input
    int compound = 0;              // open '(' of NAME=(...)
    std::vector<bool> caseBodies;  // per open case: in a body (else in patterns)
    std::vector<BracketWord> bracketWords;
    std::vector<int> bracketIds;   // per bracket word: its verdict's id or -1
    Word word;
    // kParameter
    ParameterPart part = ParameterPart::kStart;
    int nameLength = 0;
    int subscriptDepth = 0;
    // kHeredoc
    Heredoc heredoc;
};

// What one pass learns of the whole command that the next pass needs: names
// of functions it defines (their words go to code), whether any name may be
// an integer (then an assignment evaluates), and the verdict on each [[ ]]
// word with a value, known only once the words after it are read.
struct Facts {
    std::set<std::string> functions;
    bool integers = false;
    bool everyCommandEvaluates = false;  // alias or a command_not_found_handle
    std::vector<char> bracketNumbers;    // per [[ ]] word with a value: 1 = numbers only
};

struct Patch {
    size_t at;
    size_t length;
    std::string text;
};

bool variableNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool digit(char c) { return c >= '0' && c <= '9'; }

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
// (every number, address and plain name) is written in as it is. '$' is not
// one of them: written in, "$HOME" would expand.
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

// A value that no shell's arithmetic can read as more than numbers: blanks
// and ".-:/@+," between runs of letters, digits and '_' that each start with
// a digit (41, -5, 0x10, 1+1, 10.0.0.1). It names no variable, so nothing
// can be looked up, subscripted or run when a shell evaluates it.
bool numberValue(const std::string& value) {
    bool inRun = false;
    for (char c : value) {
        if (variableNameChar(c)) {
            if (!inRun && !digit(c)) {
                return false;
            }
            inRun = true;
        } else {
            inRun = false;
            if (strchr(" .-:/@+,", c) == nullptr) {
                return false;
            }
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

bool oneOf(const std::string& word, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (word == w) {
            return true;
        }
    }
    return false;
}

// Builtins (of any /bin/sh) that may read a word as a number, a variable's
// name (bash subscripts it) or code, and prefixes that run another builtin.
bool evaluatingBuiltin(const std::string& name) {
    return oneOf(name, {"let", "unset", "read", "mapfile", "readarray", "getopts", "wait", "builtin", "command",
                        "enable", "eval", "source", ".", "trap", "complete", "compgen", "compopt", "bind", "fc",
                        "exec", "caller", "history", "coproc", "alias"});
}

bool declareBuiltin(const std::string& name) {
    return oneOf(name, {"declare", "typeset", "local", "export", "readonly"});
}

// An option of declare and its kin that leaves a NAME=VALUE word text
// (readonly, export, global, case, trace, functions, print).
bool safeDeclareOption(const std::string& word) {
    for (size_t k = 1; k < word.size(); ++k) {
        if (strchr("rxgltufFp", word[k]) == nullptr) {
            return false;
        }
    }
    return true;
}

// In [[ ]] only a word that stands where text is compared or tested is
// text; next to an arithmetic operator, after -v or -R, next to another
// value or anywhere else, bash may evaluate it.
bool bracketWordIsText(const BracketWord& before, const BracketWord& after) {
    auto in = [](const BracketWord& w, std::initializer_list<const char*> set) { return w.pure && oneOf(w.text, set); };
    const auto opens = {"[[", "(", "!", "&&", "||"};
    const auto closes = {"]]", ")", "&&", "||"};
    const auto binary = {"==", "=", "!=", "=~", "<", ">", "-nt", "-ot", "-ef"};
    const auto unary = {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-p", "-r", "-s",
                        "-t", "-u", "-w", "-x", "-G", "-L", "-N", "-O", "-S", "-z", "-n", "-o"};
    return ((in(before, opens) || in(before, unary)) && in(after, closes)) || (in(before, opens) && in(after, binary)) ||
           (in(before, binary) && in(after, closes));
}

struct Filler {
    const char* command;
    const char* const* pairs;
    size_t count;
    Facts& facts;
    std::vector<bool> used;
    std::vector<bool> leftEmpty;  // a value that was not a number where one had to be
    std::string body;
    std::vector<Frame> stack;
    std::vector<Patch> patches;
    size_t i = 0;
    // A backslash of the command that escapes the next character: where it
    // stands in body, or npos.
    size_t escapeAt = std::string::npos;
    char previous = '\0';
    int nextBracketId = 0;
    size_t lineStart = 0;     // in body: the line being written
    bool lineBegins = false;  // i stands at the start of a here-document's line
    unsigned renamed = 0;     // here-documents renamed so far

    Filler(const char* c, const char* const* p, size_t n, Facts& f)
        : command(c), pairs(p), count(n), facts(f), used(n, false), leftEmpty(n, false) {}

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

    std::string valueOf(size_t p) const {
        return withoutControls(pairs[2 * p + 1] != nullptr ? pairs[2 * p + 1] : "");
    }

    bool inHeredoc() const {
        for (const Frame& f : stack) {
            if (f.kind == Kind::kHeredoc) {
                return true;
            }
        }
        return false;
    }

    // The word that text of the top frame is part of: the top command's, or
    // the command's below a quote.
    Frame* wordFrame() {
        if (top().kind == Kind::kCommand) {
            return &top();
        }
        if ((top().kind == Kind::kSingle || top().kind == Kind::kDouble) && stack.size() > 1 &&
            stack[stack.size() - 2].kind == Kind::kCommand) {
            return &stack[stack.size() - 2];
        }
        return nullptr;
    }

    void startWord(Frame& f) {
        if (!f.word.started) {
            f.word = Word();
            f.word.started = true;
        }
    }

    // Something that is not a literal character joins the word: a quote,
    // an expansion or a value.
    void wordNotLiteral(Frame& f, bool quote) {
        startWord(f);
        if (!quote) {
            f.word.pure = false;
        }
        if (f.word.assignment == Assignment::kName) {
            f.word.assignment = Assignment::kNone;
        }
    }

    // A quoted literal character.
    void wordQuoted(char c) {
        Frame* f = wordFrame();
        if (f != nullptr && f != &top()) {
            f->word.text += c;
        }
    }

    // An unquoted literal character of a word.
    void wordChar(Frame& f, char c) {
        startWord(f);
        Word& w = f.word;
        w.text += c;
        w.slash = w.slash || c == '/';
        switch (w.assignment) {
            case Assignment::kName:
                if (variableNameChar(c) && !(w.text.size() == 1 && digit(c))) {
                    break;
                }
                w.assignment = w.text.size() == 1   ? Assignment::kNone
                               : c == '['           ? Assignment::kSubscript
                               : c == '='           ? Assignment::kValue
                               : c == '+'           ? Assignment::kPlus
                                                    : Assignment::kNone;
                w.subscriptDepth = 1;
                break;
            case Assignment::kSubscript:
                w.subscriptDepth += c == '[' ? 1 : c == ']' ? -1 : 0;
                if (w.subscriptDepth == 0) {
                    w.assignment = Assignment::kAfterSubscript;
                }
                break;
            case Assignment::kAfterSubscript:
                w.assignment = c == '=' ? Assignment::kValue : c == '+' ? Assignment::kPlus : Assignment::kNone;
                break;
            case Assignment::kPlus:
                w.assignment = c == '=' ? Assignment::kValue : Assignment::kNone;
                break;
            default:
                break;
        }
    }

    void commandWord(Frame& f, const Word& w) {
        if (w.assignment == Assignment::kValue) {
            return;  // NAME=VALUE in front of the command
        }
        f.commandStart = false;
        f.words = 0;
        f.commandName.clear();
        if (!w.pure) {
            // A path runs a program; any other expansion may name a builtin.
            f.command = w.slash ? Command::kPlain : Command::kEvaluating;
            return;
        }
        const std::string& t = w.text;
        f.commandName = t;
        if (oneOf(t, {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "time"})) {
            f.commandStart = true;
        } else if (t == "case") {
            f.command = Command::kCaseSubject;
        } else if (t == "esac") {
            if (!f.caseBodies.empty()) {
                f.caseBodies.pop_back();
            }
            f.command = Command::kPlain;
        } else if (t == "for" || t == "select") {
            f.command = Command::kForName;
        } else if (t == "function") {
            f.command = Command::kFunctionName;
        } else if (t == "[[") {
            f.command = Command::kBrackets;
            f.bracketWords.clear();
            f.bracketIds.clear();
        } else if (t == "[" || t == "test") {
            f.command = Command::kTest;
            f.previous = t;
            f.previousPure = true;
        } else if (facts.everyCommandEvaluates || facts.functions.count(t) != 0 || evaluatingBuiltin(t)) {
            f.command = Command::kEvaluating;
            if (t == "alias") {
                facts.everyCommandEvaluates = true;  // any name may then stand for let
            }
        } else if (t == "printf") {
            f.command = Command::kPrintf;
        } else if (declareBuiltin(t)) {
            f.command = Command::kDeclare;
            f.declareSafe = true;
        } else {
            f.command = Command::kPlain;
        }
    }

    void defineFunction(const std::string& name) {
        facts.functions.insert(name);
        if (name == "command_not_found_handle") {
            facts.everyCommandEvaluates = true;
        }
    }

    // The [[ ]] closes: each word with a value gets its verdict.
    void judgeBrackets(Frame& f) {
        const BracketWord open{true, "[["};
        const BracketWord close{true, "]]"};
        for (size_t j = 0; j < f.bracketWords.size(); ++j) {
            const int id = f.bracketIds[j];
            if (id < 0) {
                continue;
            }
            const BracketWord& before = j > 0 ? f.bracketWords[j - 1] : open;
            const BracketWord& after = j + 1 < f.bracketWords.size() ? f.bracketWords[j + 1] : close;
            if (size_t(id) >= facts.bracketNumbers.size()) {
                facts.bracketNumbers.resize(size_t(id) + 1, 1);
            }
            facts.bracketNumbers[size_t(id)] = bracketWordIsText(before, after) ? 0 : 1;
        }
    }

    void endWord(Frame& f, bool beforeRedirection = false) {
        if (!f.word.started) {
            return;
        }
        const Word w = f.word;
        f.word = Word();
        if (beforeRedirection && w.pure && !w.text.empty() &&
            w.text.find_first_not_of("0123456789") == std::string::npos) {
            return;  // the descriptor of "2>"
        }
        if (f.command == Command::kBrackets) {
            if (w.pure && w.text == "]]") {
                judgeBrackets(f);
                f.command = Command::kPlain;
            } else {
                f.bracketWords.push_back({w.pure, w.text});
                f.bracketIds.push_back(w.bracketId);
            }
            return;
        }
        if (f.redirect) {
            f.redirect = false;
            return;
        }
        if (f.commandStart) {
            commandWord(f, w);
            return;
        }
        f.words++;
        switch (f.command) {
            case Command::kPrintf:
                if (f.words == 1) {
                    f.printfText = w.pure && (w.text.empty() || w.text[0] != '-' || w.text == "--");
                }
                break;
            case Command::kTest:
                f.previous = w.text;
                f.previousPure = w.pure;
                break;
            case Command::kDeclare:
                if (w.assignment != Assignment::kValue &&
                    (!w.pure || ((w.text[0] == '-' || w.text[0] == '+') && !safeDeclareOption(w.text)))) {
                    f.declareSafe = false;
                    facts.integers = true;
                }
                break;
            case Command::kForName:
                f.command = Command::kForWords;
                break;
            case Command::kFunctionName:
                if (w.pure) {
                    defineFunction(w.text);
                }
                f.commandStart = true;
                f.command = Command::kNone;
                break;
            case Command::kCaseSubject:
                f.command = Command::kCaseIn;
                break;
            case Command::kCaseIn:
                if (w.pure && w.text == "in") {
                    f.caseBodies.push_back(false);
                    f.command = Command::kCasePattern;
                }
                break;
            case Command::kCasePattern:
                if (w.pure && w.text == "esac") {
                    f.caseBodies.pop_back();
                    f.command = Command::kPlain;
                }
                break;
            default:
                break;
        }
    }

    bool commandEvaluates(const Frame& f) const {
        return f.command == Command::kEvaluating || f.command == Command::kBrackets ||
               f.command == Command::kDeclare;
    }

    void endCommand(Frame& f) {
        for (size_t k = f.pendingOfCommand; k < f.pending.size(); ++k) {
            f.pending[k].evaluating = commandEvaluates(f);
        }
        f.pendingOfCommand = f.pending.size();
        if (f.command == Command::kCasePattern || f.command == Command::kCaseIn) {
            return;
        }
        f.commandStart = true;
        f.command = Command::kNone;
        f.words = 0;
        f.redirect = false;
    }

    // Whether a value in the current word of command frame f must be a
    // number. top: the value goes straight into f's word.
    bool wordWantsNumber(Frame& f, bool top) {
        if (!top && !f.word.started) {
            return false;  // a here-document's body below its command
        }
        if (f.compound > 0) {
            return true;
        }
        if (f.redirect) {
            // A file's name, or what a here-string feeds a command that may
            // evaluate what it reads.
            return f.redirectInput && (f.commandStart || commandEvaluates(f));
        }
        Word& w = f.word;
        if (f.command == Command::kBrackets) {
            if (w.bracketId < 0) {
                w.bracketId = nextBracketId++;
            }
            const size_t id = size_t(w.bracketId);
            return id >= facts.bracketNumbers.size() || facts.bracketNumbers[id] != 0;
        }
        if (f.commandStart) {
            // The command word itself, or a name or subscript: only an
            // assignment's value is text.
            return w.assignment != Assignment::kValue || facts.integers;
        }
        switch (f.command) {
            case Command::kPlain:
            case Command::kCaseSubject:
            case Command::kCasePattern:
                return false;
            case Command::kPrintf:
                return f.words == 0 || !f.printfText;
            case Command::kTest:
                return !f.previousPure || f.previous == "-v" || f.previous == "-R";
            case Command::kDeclare:
                return w.assignment != Assignment::kValue || !f.declareSafe || facts.integers;
            case Command::kForWords:
                return facts.integers;
            default:
                return true;
        }
    }

    // True when some frame around the value is a place where a shell may
    // evaluate it. Every frame is asked, so each pass numbers the [[ ]]
    // words alike.
    bool wantsNumber() {
        bool number = false;
        for (size_t s = stack.size(); s-- > 0;) {
            Frame& f = stack[s];
            switch (f.kind) {
                case Kind::kArithmetic:
                    number = true;
                    break;
                case Kind::kParameter:
                    number = number || !(f.part == ParameterPart::kWord ||
                                         (f.part == ParameterPart::kAssign && !facts.integers));
                    break;
                case Kind::kHeredoc:
                    number = number || f.heredoc.evaluating;
                    break;
                case Kind::kCommand:
                    number = wordWantsNumber(f, s + 1 == stack.size()) || number;
                    break;
                default:
                    break;
            }
        }
        return number;
    }

    // In place of a value that may not stand where it is: an empty one.
    void putEmpty(bool escaped) {
        const Frame& frame = top();
        switch (frame.kind) {
            case Kind::kCommand:
                if (escaped) {
                    body.pop_back();
                }
                body += "\"\"";
                break;
            case Kind::kParameter:
                if (!frame.inDouble) {
                    if (escaped) {
                        body.pop_back();
                    }
                    body += "\"\"";
                    break;
                }
                [[fallthrough]];
            case Kind::kDouble:
            case Kind::kHeredoc:
                // The command's backslash must not escape what follows.
                body += escaped && !(frame.kind == Kind::kHeredoc && frame.heredoc.quoted) ? "\\" : "";
                break;
            default:
                break;
        }
    }

    // Writes the value of placeholder p in the form that reads as exactly
    // the value where it stands, or an empty value where a shell may
    // evaluate it and it is not a number.
    void putValue(size_t p) {
        const std::string value = valueOf(p);
        const bool escaped = escapeAt != std::string::npos;
        escapeAt = std::string::npos;
        if (top().kind == Kind::kCommand) {
            startWord(top());
        }
        const bool number = wantsNumber();
        // bash reads [[ ]] before it expands: a plain value written in could
        // be an operator there (-v, -eq) or a pattern of =~ (. and +).
        bool operatorLike = false;
        if (Frame* f = wordFrame()) {
            wordNotLiteral(*f, false);
            operatorLike = f->command == Command::kBrackets &&
                           (value[0] == '-' || value.find_first_of(".+") != std::string::npos);
        }
        Frame& frame = top();
        if (frame.kind == Kind::kParameter && frame.part != ParameterPart::kWord &&
            frame.part != ParameterPart::kAssign && frame.part != ParameterPart::kSubscript) {
            frame.part = ParameterPart::kNumber;
        }
        if (number && !numberValue(value)) {
            leftEmpty[p] = true;
            putEmpty(escaped);
            return;
        }
        if ((plainValue(value) && !operatorLike) || (frame.kind == Kind::kHeredoc && frame.heredoc.quoted)) {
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

    // A newline was written: a line of every open here-document ended.
    void lineEnded() {
        if (!inHeredoc()) {
            return;
        }
        std::string line = body.substr(lineStart, body.size() - 1 - lineStart);
        for (Frame& f : stack) {
            if (f.kind != Kind::kHeredoc) {
                continue;
            }
            Heredoc& h = f.heredoc;
            const size_t tabs = h.stripTabs ? line.find_first_not_of('\t') : 0;
            h.lines.push_back(tabs == std::string::npos ? std::string() : line.substr(tabs));
            // Only the command's own closing line may end it.
            h.rename = h.rename || h.lines.back() == h.delimiter;
        }
        lineStart = body.size();
        lineBegins = true;
    }

    void copy(size_t n) {
        for (size_t k = 0; k < n; ++k) {
            const char c = command[i++];
            body += c;
            previous = c;
            if (c == '\n') {
                lineEnded();
            }
        }
    }

    void push(Frame frame, size_t opener) {
        copy(opener);
        stack.push_back(std::move(frame));
    }

    // A here-document ends (at its closing line, closeAt in body, or
    // unclosed): when a value could not be written into its word or a
    // written line equals its delimiter, word and closing line get a
    // delimiter that no line of the body holds.
    void endHeredoc(const Heredoc& h, size_t closeAt, size_t closeLength) {
        if (!h.rename) {
            return;
        }
        // Nor the delimiter of a here-document around it (its closing line
        // is one of theirs), nor one renamed before.
        auto taken = [&](const std::string& word) {
            for (const Frame& f : stack) {
                if (f.kind == Kind::kHeredoc && f.heredoc.delimiter == word) {
                    return true;
                }
            }
            return std::find(h.lines.begin(), h.lines.end(), word) != h.lines.end();
        };
        std::string fresh;
        do {
            fresh = "OVUSBD_EOF" + (renamed > 0 ? std::to_string(renamed) : std::string());
            renamed++;
        } while (taken(fresh));
        patches.push_back({h.wordAt, h.wordLength, h.quoted ? "'" + fresh + "'" : fresh});
        if (closeAt != std::string::npos) {
            patches.push_back({closeAt, closeLength, fresh});
        }
    }

    // At the start of a line inside here-documents: true when the line is
    // the closing line of one (the outermost first, as the shell reads
    // them); it is written and the frames up to that one are closed.
    bool heredocCloses() {
        const char* end = strchr(command + i, '\n');
        const size_t length = end != nullptr ? size_t(end - (command + i)) : strlen(command + i);
        for (size_t s = 0; s < stack.size(); ++s) {
            if (stack[s].kind != Kind::kHeredoc) {
                continue;
            }
            const Heredoc& h = stack[s].heredoc;
            size_t tabs = 0;
            while (h.stripTabs && tabs < length && command[i + tabs] == '\t') tabs++;
            if (std::string(command + i + tabs, length - tabs) != h.rawDelimiter) {
                continue;
            }
            body.append(command + i, tabs);
            const size_t closeAt = body.size();
            body += h.delimiter;
            i += length;
            previous = 'x';
            for (size_t inner = stack.size() - 1; inner > s; --inner) {
                if (stack[inner].kind == Kind::kHeredoc) {
                    endHeredoc(stack[inner].heredoc, std::string::npos, 0);
                }
            }
            endHeredoc(h, closeAt, h.delimiter.size());
            stack.erase(stack.begin() + std::ptrdiff_t(s), stack.end());
            escapeAt = std::string::npos;
            return true;
        }
        return false;
    }

    // "<<" or "<<-" and its word: the delimiter of a body that starts at the
    // next newline of this command. A plain value is written into the word
    // as it is; any other leaves the placeholder there, and the word is
    // renamed when the here-document ends. The word ends it where the
    // command's text has it (placeholders as written), so a value never
    // moves its end.
    void hereDocument(Frame& f) {
        endWord(f, true);
        Heredoc h;
        size_t n = 2;
        if (command[i + n] == '-') {
            h.stripTabs = true;
            n++;
        }
        copy(n);
        while (command[i] == ' ' || command[i] == '\t') copy(1);
        h.wordAt = body.size();
        char quote = '\0';
        while (command[i] != '\0' && (quote != '\0' || !endsHeredocWord(command[i]))) {
            const char c = command[i];
            const size_t p = placeholderAt(i);
            if (p < count) {
                const std::string value = valueOf(p);
                const char* placeholder = pairs[2 * p];
                h.rawDelimiter += placeholder;
                // Right after "<<" a value's '-' would make it "<<-".
                const bool fits = plainValue(value) && !(body.size() == h.wordAt && body.back() == '<' && value[0] == '-');
                const std::string written = fits ? value : placeholder;
                h.rename = h.rename || !fits;
                body += written;
                h.delimiter += written;
                i += strlen(placeholder);
                previous = 'x';
            } else if (quote != '\0' && c == quote) {
                quote = '\0';
                copy(1);
            } else if (quote == '\0' && (c == '\'' || c == '"')) {
                h.quoted = true;
                quote = c;
                copy(1);
            } else if (quote != '\'' && c == '\\' && placeholderAt(i + 1) < count) {
                h.quoted = true;  // it quotes the value's first character
                copy(1);
            } else if (quote != '\'' && c == '\\' && command[i + 1] != '\0') {
                h.quoted = true;
                h.rawDelimiter += command[i + 1];
                h.delimiter += command[i + 1];
                copy(2);
            } else {
                h.rawDelimiter += c;
                h.delimiter += c;
                copy(1);
            }
        }
        h.wordLength = body.size() - h.wordAt;
        f.pending.push_back(std::move(h));
    }

    // One character (or opener) of the command in a frame that reads
    // commands, expansions or double quotes.
    void expansionOrCopy(bool commands) {
        const char c = command[i];
        const bool opens = (c == '$' && strchr("({[", command[i + 1]) != nullptr) ||
                           (c == '`' && !(commands && top().backquote));
        if (c == '$' || c == '`') {
            if (Frame* f = wordFrame()) {
                wordNotLiteral(*f, false);
            }
        }
        if (opens && top().kind == Kind::kParameter && top().part != ParameterPart::kWord &&
            top().part != ParameterPart::kAssign && top().part != ParameterPart::kSubscript) {
            top().part = ParameterPart::kNumber;
        }
        if (c == '$' && command[i + 1] == '(' && command[i + 2] == '(') {
            push(Frame(Kind::kArithmetic), 3);
        } else if (c == '$' && command[i + 1] == '(') {
            Frame f(Kind::kCommand);
            f.closesOnParen = true;
            push(std::move(f), 2);
        } else if (c == '$' && command[i + 1] == '[') {
            // bash's old form of $((...)).
            Frame f(Kind::kArithmetic);
            f.closer = ']';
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
            if (top().kind == Kind::kDouble) {
                wordQuoted(c);
            }
            copy(1);
        }
    }

    // Where in ${...} a literal character leaves the scanner.
    void parameterChar(Frame& f, char c) {
        switch (f.part) {
            case ParameterPart::kStart:
                f.part = ParameterPart::kName;
                if (c == '#' || c == '!') {
                    return;
                }
                [[fallthrough]];
            case ParameterPart::kName:
                if (variableNameChar(c) || (f.nameLength == 0 && strchr("@*#?-$!", c) != nullptr)) {
                    f.nameLength++;
                    return;
                }
                if (c == '[') {
                    f.part = ParameterPart::kSubscript;
                    f.subscriptDepth = 1;
                    return;
                }
                [[fallthrough]];
            case ParameterPart::kAfter:
                f.part = c == ':'                                ? ParameterPart::kColon
                         : c == '='                              ? ParameterPart::kAssign
                         : strchr("-+?#%/^,@", c) != nullptr     ? ParameterPart::kWord
                                                                 : ParameterPart::kNumber;
                return;
            case ParameterPart::kColon:
                f.part = c == '=' ? ParameterPart::kAssign
                         : strchr("-+?", c) != nullptr ? ParameterPart::kWord
                                                       : ParameterPart::kNumber;
                return;
            case ParameterPart::kSubscript:
                f.subscriptDepth += c == '[' ? 1 : c == ']' ? -1 : 0;
                if (f.subscriptDepth == 0) {
                    f.part = ParameterPart::kAfter;
                }
                return;
            default:
                return;
        }
    }

    void stepCommand(Frame& f) {
        const char c = command[i];
        const char next = command[i + 1];
        if (f.compound > 0 && (c == '(' || c == ')')) {
            f.compound += c == '(' ? 1 : -1;
            copy(1);
            return;
        }
        if (f.command == Command::kBrackets) {
            // Inside [[ ]] newlines are blanks and these are operators.
            if (c == '\n' || c == ' ' || c == '\t') {
                endWord(f);
                copy(1);
                return;
            }
            const bool pair = (c == '&' && next == '&') || (c == '|' && next == '|');
            if (pair || strchr("()<>", c) != nullptr) {
                endWord(f);
                f.bracketWords.push_back({true, std::string(command + i, pair ? 2 : 1)});
                f.bracketIds.push_back(-1);
                copy(pair ? 2 : 1);
                return;
            }
        }
        switch (c) {
            case ' ':
            case '\t':
                endWord(f);
                copy(1);
                break;
            case '\n':
                endWord(f);
                endCommand(f);
                copy(1);
                if (!f.pending.empty()) {
                    Frame heredoc(Kind::kHeredoc);
                    heredoc.heredoc = f.pending.front();
                    f.pending.erase(f.pending.begin());
                    f.pendingOfCommand -= f.pendingOfCommand > 0 ? 1 : 0;
                    stack.push_back(std::move(heredoc));
                    lineStart = body.size();
                    lineBegins = true;
                }
                break;
            case '\\':
                startWord(f);
                escapeAt = body.size();
                copy(1);
                break;
            case '\'':
                wordNotLiteral(f, true);
                push(Frame(Kind::kSingle), 1);
                break;
            case '"':
                wordNotLiteral(f, true);
                push(Frame(Kind::kDouble), 1);
                break;
            case '`':
                if (f.backquote) {
                    endWord(f);
                    endCommand(f);
                    copy(1);
                    stack.pop_back();
                } else {
                    expansionOrCopy(true);
                }
                break;
            case '#':
                if (!f.word.started && startsWord(previous)) {
                    push(Frame(Kind::kComment), 1);
                } else {
                    wordChar(f, c);
                    copy(1);
                }
                break;
            case '$':
                expansionOrCopy(true);
                break;
            case ';':
                endWord(f);
                if (next == ';' || next == '&') {
                    // ";;", ";&", ";;&": the next case pattern follows.
                    endCommand(f);
                    copy(next == ';' && command[i + 2] == '&' ? 3 : 2);
                    if (!f.caseBodies.empty() && f.caseBodies.back()) {
                        f.caseBodies.back() = false;
                        f.command = Command::kCasePattern;
                        f.commandStart = false;
                    }
                } else {
                    endCommand(f);
                    copy(1);
                }
                break;
            case '&':
                if (next == '>') {
                    endWord(f, true);
                    f.redirect = true;
                    f.redirectInput = false;
                    copy(command[i + 2] == '>' ? 3 : 2);
                } else {
                    endWord(f);
                    endCommand(f);
                    copy(next == '&' ? 2 : 1);
                }
                break;
            case '|':
                endWord(f);
                if (f.command != Command::kCasePattern) {
                    endCommand(f);
                }
                copy(next == '|' || next == '&' ? 2 : 1);
                break;
            case '<':
            case '>':
                if (c == '<' && next == '<' && command[i + 2] == '<') {
                    endWord(f, true);
                    f.redirect = true;
                    f.redirectInput = true;
                    copy(3);
                } else if (c == '<' && next == '<') {
                    hereDocument(f);
                } else {
                    endWord(f, true);
                    f.redirect = true;
                    f.redirectInput = c == '<';
                    copy(strchr(c == '<' ? "&>" : ">|&", next) != nullptr && next != '\0' ? 2 : 1);
                }
                break;
            case '(':
                if (f.command == Command::kCasePattern && !f.word.started) {
                    copy(1);  // the optional '(' before a pattern
                } else if (f.word.started && f.word.assignment == Assignment::kValue && previous == '=') {
                    f.compound = 1;  // NAME=(...): bash subscripts its words
                    copy(1);
                } else if ((f.commandStart || f.command == Command::kForName) && !f.word.started && next == '(') {
                    f.commandStart = false;
                    f.command = Command::kPlain;
                    push(Frame(Kind::kArithmetic), 2);
                } else {
                    // NAME() or NAME () defines a function.
                    const bool named = f.word.started ? f.commandStart && f.word.pure
                                                      : !f.commandStart && f.words == 0 && !f.commandName.empty();
                    size_t at = i + 1;
                    while (command[at] == ' ' || command[at] == '\t') at++;
                    if (named && command[at] == ')') {
                        defineFunction(f.word.started ? f.word.text : f.commandName);
                        f.word = Word();
                        copy(at + 1 - i);
                    } else {
                        endWord(f);
                        f.depth++;
                        copy(1);
                    }
                    f.commandStart = true;
                    f.command = Command::kNone;
                }
                break;
            case ')':
                endWord(f);
                if (f.command == Command::kCasePattern && !f.caseBodies.empty()) {
                    f.caseBodies.back() = true;
                    f.command = Command::kNone;
                    f.commandStart = true;
                    copy(1);
                } else if (f.depth > 0) {
                    endCommand(f);
                    f.depth--;
                    f.commandStart = false;
                    f.command = Command::kPlain;
                    copy(1);
                } else if (f.closesOnParen) {
                    endCommand(f);
                    copy(1);
                    stack.pop_back();
                } else {
                    copy(1);
                }
                break;
            default:
                wordChar(f, c);
                copy(1);
                break;
        }
    }

    void step() {
        Frame& frame = top();
        const char c = command[i];
        const bool escaped = escapeAt != std::string::npos;
        if (escaped && frame.kind != Kind::kSingle && frame.kind != Kind::kComment) {
            escapeAt = std::string::npos;
            if (frame.kind == Kind::kCommand && c != '\n') {
                frame.word.text += c;
                if (frame.word.assignment == Assignment::kName) {
                    frame.word.assignment = Assignment::kNone;
                }
            } else {
                wordQuoted(c);
            }
            copy(1);
            return;
        }
        switch (frame.kind) {
            case Kind::kCommand:
                stepCommand(frame);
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
                if (c == '\'') {
                    copy(1);
                    stack.pop_back();
                } else {
                    wordQuoted(c);
                    copy(1);
                }
                break;
            case Kind::kArithmetic:
                if (frame.closer == ']') {
                    if (c == ']' && frame.depth == 0) {
                        copy(1);
                        stack.pop_back();
                        break;
                    }
                    frame.depth += c == '[' ? 1 : c == ']' ? -1 : 0;
                    if (c == '[' || c == ']') {
                        copy(1);
                    } else {
                        expansionOrCopy(false);
                    }
                } else if (c == '(') {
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
                    parameterChar(frame, c);
                    push(Frame(Kind::kSingle), 1);
                } else if (c == '"') {
                    parameterChar(frame, c);
                    push(Frame(Kind::kDouble), 1);
                } else if (c == '$' || c == '`') {
                    expansionOrCopy(false);
                } else {
                    parameterChar(frame, c);
                    copy(1);
                }
                break;
            case Kind::kHeredoc:
                if (c == '\n' || frame.heredoc.quoted) {
                    copy(1);
                } else if (c == '\\') {
                    escapeAt = body.size();
                    copy(1);
                } else {
                    expansionOrCopy(false);
                }
                break;
            case Kind::kComment:
                // The newline is the command's: it may start a here-document.
                if (c == '\n') {
                    stack.pop_back();
                } else {
                    copy(1);
                }
                break;
        }
    }

    std::string run() {
        stack.push_back(Frame(Kind::kCommand));
        while (command[i] != '\0') {
            if (lineBegins) {
                lineBegins = false;
                if (heredocCloses()) {
                    continue;
                }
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
        // The last line, without a newline, and here-documents never closed.
        if (inHeredoc() && lineStart < body.size()) {
            body += '\n';
            lineEnded();
            body.pop_back();
        }
        for (const Frame& f : stack) {
            if (f.kind == Kind::kHeredoc) {
                endHeredoc(f.heredoc, std::string::npos, 0);
            }
        }
        std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.at > b.at; });
        for (const Patch& patch : patches) {
            body.replace(patch.at, patch.length, patch.text);
        }
        std::string line;
        for (size_t p = 0; p < count; ++p) {
            if (used[p]) {
                line += variableFor(pairs[2 * p], p) + "=" + singleQuoted(valueOf(p)) + "; ";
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
    // The first pass learns what only the whole text tells (functions,
    // integer names, the verdicts on [[ ]] words); the second writes.
    Facts facts;
    Filler(command, pairs, count, facts).run();
    Filler filler(command, pairs, count, facts);
    const std::string line = filler.run();
    for (size_t p = 0; p < count; ++p) {
        if (filler.leftEmpty[p]) {
            logMessage(4, "Warning, %s \"%s\" is not a number: left empty where the shell could evaluate it",
                       pairs[2 * p], filler.valueOf(p).c_str());
        }
    }
    return strdup(line.c_str());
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
