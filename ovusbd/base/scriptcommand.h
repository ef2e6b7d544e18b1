// Building and running the administrator's scripts, with outside values
// placed in them so that the shell never reads a value as code.
#pragma once

#include <stddef.h>

// The line for /bin/sh -c that carries out the administrator's command with
// every placeholder of pairs (placeholder, value, placeholder, value...;
// pairCount texts in all; a null value counts as empty) standing for its
// value exactly wherever it stands as text, under dash, bash or busybox's
// ash. Control characters of a value become '_'. A value made only of
// letters, digits and ".-_:/@+," (every number, address and plain name) is
// written in as it is. Any other value (an empty one too) becomes a shell
// variable, set in front of the command as one single-quoted word (a '
// inside written as '\''), and its placeholder a reference to it in the
// form that reads as exactly the value where it stands: "${OVUSBD_NAME}" in
// plain text (inside "$(...)" and backquotes too, and in place of a
// backslash that escaped the placeholder), ${OVUSBD_NAME} inside double
// quotes and in a here-document, '"${OVUSBD_NAME}"' inside single quotes,
// the value itself in a here-document whose delimiter is quoted.
//
// Where a shell may evaluate a word (arithmetic, offsets, subscripts, most
// of [[ ]], names, the words of let, read, declare -i and their kin or of a
// function, the command word), bash evaluates a variable's value as
// arithmetic and runs the commands of a subscript in it, so there only a
// value that names no variable goes in (blanks and ".-:/@+," between runs
// of letters, digits and "_" that each begin with a digit: 41, -5, 0x10);
// any other is left empty, logged at level 4. A here-document ends only at
// the line the command has as its end: a delimiter that would hold a value
// that is not plain, or that a written line equals, is renamed.
//
// A new text the caller frees; null on allocation failure or a null
// command.
char* fillScriptCommand(const char* command, const char* const* pairs, size_t pairCount);

// The command as the administrator wrote it with the values in place of
// the placeholders, control characters as '_': what the log shows of a
// script fillScriptCommand runs. A new text the caller frees; null on
// allocation failure or a null command.
char* showScriptCommand(const char* command, const char* const* pairs, size_t pairCount);

// Replaces every placeholder in text by the shell-safe form of value
// (makeShellSafe): for texts the server makes itself (paths, numbers),
// which also appear in log lines. Takes text over: returns a new text and
// frees the old one, or returns null with text freed when memory runs out.
// A null text stays null, so a chain of calls needs one check at its end.
char* replaceShellSafe(char* text, const char* placeholder, const char* value);

// Runs a script whose exit code is its answer. Returns the exit code
// (0..255), or -1 after logging at level 3 why there was none:
// "Error %d starting <name>, %s", "Error %d unhandled signal %d:%d running
// <name>, %s" or "Error %d running <runningText>, %s".
int runScriptForExitCode(const char* command, const char* name, const char* runningText);
