// Values in the administrator's script commands: whatever a client or a
// device sends reaches a real script as exactly one argument, byte for
// byte, wherever the placeholder stands as text (plain, in double quotes,
// in single quotes, inside a word, inside "$(...)" or backquotes, after a
// backslash, in a here-document), only a number stands where a shell could
// evaluate it (arithmetic, [[ ]], let...), and no shell that can be
// /bin/sh ever runs any part of it.
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ovusbd/base/scriptcommand.h"
#include "ovusbd/base/shellcommand.h"

extern char** environ;

namespace {

// Under a sanitizer the tables still fill every row, the code the sanitizer
// watches; the shells that run the rows are not instrumented, and two
// thousand of them cost half a minute of CPU in each such pass, so they
// run in the plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShellsRun = false;
#else
constexpr bool kShellsRun = true;
#endif
constexpr const char* kShellsSkipped = "every row filled; the shells run in the plain build";

// text as one single-quoted shell word.
std::string shellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The filled commands of a table, run by one driver script (/bin/sh) that
// the test starts: one spawn from the test for the table, not one per row.
// Each row still runs as "<shell> -c <filled command>" in a shell process
// of its own, as the server runs a script, so a row's syntax error or value
// touches no other row. After each row the driver notes the shell's exit
// status and whether the marker file appeared, and removes the marker.
class RowDriver {
 public:
  struct Result {
    int status = -1;  // the row shell's exit status ($?: 128+N for signal N)
    bool ran = false;  // the marker file appeared
  };

  // Driver files go to folder; shell is the row shell's argv before "-c".
  RowDriver(std::string folder, std::string marker, std::vector<std::string> shell)
      : folder_(std::move(folder)), marker_(std::move(marker)), shell_(std::move(shell)) {}
  RowDriver(RowDriver&& other) noexcept
      : folder_(std::move(other.folder_)),
        marker_(std::move(other.marker_)),
        shell_(std::move(other.shell_)),
        rows_(std::move(other.rows_)),
        results_(std::move(other.results_)),
        pid_(std::exchange(other.pid_, -1)) {}
  // A driver a failed assertion left running ends before its folder goes.
  ~RowDriver() { finish(); }

  // A row's own output file; nextOut() is that of the row add() numbers
  // next.
  std::string outPath(size_t row) const { return folder_ + "/out." + std::to_string(row); }
  std::string nextOut() const { return outPath(rows_.size()); }
  size_t add(const std::string& filled) {
    rows_.push_back(filled);
    return rows_.size() - 1;
  }
  std::string out(size_t row) const { return readFile(outPath(row)); }
  const std::string& command(size_t row) const { return rows_[row]; }
  const Result& result(size_t row) const { return results_[row]; }

  // Writes the driver and starts it under /bin/sh; false on failure.
  bool start() {
    std::ofstream script(folder_ + "/driver");
    script << "row() {\n  " << shellWord(shell_[0]);
    for (size_t i = 1; i < shell_.size(); i++) script << " " << shellWord(shell_[i]);
    script << " -c \"$2\"\n  status=$?\n  ran=0\n  if [ -e " << shellWord(marker_) << " ]; then ran=1; rm -f "
           << shellWord(marker_) << "; fi\n  echo \"$1 $status $ran\" >> " << shellWord(folder_ + "/results")
           << "\n}\n";
    for (size_t i = 0; i < rows_.size(); i++) script << "row " << i << " " << shellWord(rows_[i]) << "\n";
    script.close();
    if (!script) return false;
    std::string path = folder_ + "/driver";
    char sh[] = "/bin/sh";
    char* argv[] = {sh, path.data(), nullptr};
    return posix_spawn(&pid_, sh, nullptr, nullptr, argv, environ) == 0;
  }

  // Waits for the driver and reads its results; false when it did not
  // start, did not end well or left a row without a result.
  bool finish() {
    int status = 0;
    if (pid_ <= 0) return false;
    const pid_t pid = pid_;
    pid_ = -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    results_.assign(rows_.size(), Result{});
    std::vector<bool> seen(rows_.size(), false);
    std::ifstream in(folder_ + "/results");
    size_t row;
    Result result;
    int ran;
    size_t count = 0;
    while (in >> row >> result.status >> ran) {
      if (row >= rows_.size() || seen[row]) return false;
      result.ran = ran != 0;
      results_[row] = result;
      seen[row] = true;
      count++;
    }
    return count == rows_.size();
  }

  // Runs the rows and waits for them.
  bool run() { return start() && finish(); }

 private:
  std::string folder_, marker_;
  std::vector<std::string> shell_;
  std::vector<std::string> rows_;
  std::vector<Result> results_;
  pid_t pid_ = -1;
};

// Replaces every OUT in line by the path out as a shell word.
std::string withOut(std::string line, const std::string& out) {
  for (size_t at = line.find("OUT"); at != std::string::npos; at = line.find("OUT", at + 1)) {
    line.replace(at, 3, shellWord(out));
  }
  return line;
}

// line filled with pairs (placeholder, value...), or "" with a failure.
std::string filled(const std::string& line, const std::vector<const char*>& pairs) {
  char* text = fillScriptCommand(line.c_str(), pairs.data(), pairs.size());
  EXPECT_NE(text, nullptr) << line;
  if (text == nullptr) return "";
  std::string copy = text;
  free(text);
  return copy;
}

class ScriptCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ovusb-script-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    recorder = dir + "/record";
    // Writes its argument count, then each argument ended by a NUL.
    std::ofstream script(recorder);
    script << "#!/bin/sh\nout=\"$1\"; shift\n{ printf '%s\\n' \"$#\"; for a; do printf '%s\\000' \"$a\"; done; } "
              "> \"$out\"\n";
    script.close();
    chmod(recorder.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The arguments the recorder wrote to out, or {"<not run>"}.
  static std::vector<std::string> recorded(const std::string& out) {
    std::ifstream in(out, std::ios::binary);
    if (!in) return {"<not run>"};
    std::string count;
    std::getline(in, count);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (std::to_string(args.size()) != count) args.push_back("<count " + count + ">");
    return args;
  }

  // Runs command (with "REC" standing for the recorder and its output file)
  // with $V$ = value; returns the recorded arguments.
  std::vector<std::string> run(const std::string& command, const std::string& value) {
    const std::string out = dir + "/out";
    std::filesystem::remove(out);
    std::string line = shellWord(recorder) + " " + shellWord(out) + " " + command;
    const char* pairs[] = {"$V$", value.c_str(), "$OTHER$", "other"};
    char* filled = fillScriptCommand(line.c_str(), pairs, 4);
    EXPECT_NE(filled, nullptr);
    if (filled == nullptr) return {};
    const int status = runShellCommand(filled);
    free(filled);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " with " << value;
    return recorded(out);
  }

  std::string marker() const { return dir + "/ran"; }

  // A driver of rows run by /bin/sh, as the server runs a script, each
  // starting in the test's working folder.
  RowDriver binShRows() const { return RowDriver(dir, marker(), {"/bin/sh"}); }

  // Adds to rows the command (OUT standing for the row's own output file)
  // run in dir with $V$ = value.
  static size_t addInDir(RowDriver& rows, const std::string& dir, const std::string& command,
                         const std::string& value) {
    const std::string line = "cd " + shellWord(dir) + " && " + withOut(command, rows.nextOut());
    return rows.add(filled(line, {"$V$", value.c_str(), "$OTHER$", "other"}));
  }

  // What the row wrote to its output file, or "<failed N>" when its shell
  // exited with N.
  static std::string output(const RowDriver& rows, size_t row) {
    const int status = rows.result(row).status;
    return status == 0 ? rows.out(row) : "<failed " + std::to_string(status) + ">";
  }

  std::string dir;
  std::string recorder;
};

TEST_F(ScriptCommandTest, EveryValueIsOneExactArgumentAndRunsNothing) {
  const std::string mark = marker();
  const std::vector<std::string> values = {
      "!#$&;|'\"",
      "`touch " + mark + "`",
      "$(touch " + mark + ")",
      "; touch " + mark,
      "'; touch " + mark + "; '",
      "\"; touch " + mark + "; \"",
      "'\"$(touch " + mark + ")\"'",
      "x -rf --option=evil",
      "  two  spaces  ",
      "caf\xc3\xa9 \xe2\x98\x83",
      std::string(127, 'n'),
      "${PATH} $HOME $$ $V$ $OTHER$",
      "* ? [a] ~",
      "back\\slash\\",
      "'",
      "",
  };
  struct Form {
    const char* command;  // $V$ somewhere in it
    const char* before;   // what the recorded argument holds around the value
    const char* after;
  };
  const Form forms[] = {
      {"$V$", "", ""},
      {"\"$V$\"", "", ""},
      {"'$V$'", "", ""},
      {"--name=$V$", "--name=", ""},
      {"\"a $V$ b\"", "a ", " b"},
      {"'a $V$ b'", "a ", " b"},
      {"x\"$V$\"y", "x", "y"},
  };
  struct Case {
    const Form* form;
    const std::string* value;
    size_t row;
  };
  std::vector<Case> cases;
  RowDriver rows = binShRows();
  for (const Form& form : forms) {
    for (const std::string& value : values) {
      const std::string line = shellWord(recorder) + " " + shellWord(rows.nextOut()) + " " + form.command;
      cases.push_back({&form, &value, rows.add(filled(line, {"$V$", value.c_str(), "$OTHER$", "other"}))});
    }
  }
  if (!kShellsRun) GTEST_SKIP() << kShellsSkipped;
  ASSERT_TRUE(rows.run()) << "the driver in " << dir << " ran every row";
  for (const Case& c : cases) {
    const std::string where =
        std::string("command ") + c.form->command + " value [" + *c.value + "]\nfilled: " + rows.command(c.row);
    EXPECT_EQ(rows.result(c.row).status, 0) << where;
    const std::vector<std::string> expected = {c.form->before + *c.value + c.form->after};
    EXPECT_EQ(recorded(rows.outPath(c.row)), expected) << where;
    EXPECT_FALSE(rows.result(c.row).ran) << "a value ran a command: " << where;
  }
}

// Several placeholders and the administrator's own shell text keep their
// meaning: the command runs as written, with the values in their places.
TEST_F(ScriptCommandTest, AdministratorsTextKeepsItsMeaning) {
  EXPECT_EQ(run("$V$ $OTHER$ \"$V$\"", "a b"), (std::vector<std::string>{"a b", "other", "a b"}));
  // A comment with a quote in it does not change how later lines read.
  EXPECT_EQ(run("$V$ # it's a comment\n", "x'y"), (std::vector<std::string>{"x'y"}));
  // A placeholder the pairs do not name stays as written.
  EXPECT_EQ(run("'$NONE$' $V$", "v"), (std::vector<std::string>{"$NONE$", "v"}));
  // Control characters cannot travel into a script's log line.
  EXPECT_EQ(run("$V$", "a\nb\rc\x7f"), (std::vector<std::string>{"a_b_c_"}));
  // Without a placeholder the command is left exactly as it was.
  const char* pairs[] = {"$V$", "x"};
  char* same = fillScriptCommand("echo '$X' \"${HOME}\"", pairs, 2);
  ASSERT_NE(same, nullptr);
  EXPECT_STREQ(same, "echo '$X' \"${HOME}\"");
  free(same);
}

// Values that some shell position would read as more than text: quotes,
// expansions, spaces, glob characters, an empty value, a backslash at the
// end. In each position the script gets exactly the value (control
// characters as '_') and runs nothing of it; '*' matches no file of the
// working folder (the folder holds the recorder's files).
TEST_F(ScriptCommandTest, HostileValuesHoldInEveryShellPosition) {
  const std::string mark = marker();
  const std::vector<std::string> values = {
      "a b",
      "*",
      "  two  spaces  *",
      "",
      "$(touch " + mark + ")",
      "`touch " + mark + "`",
      "'; touch " + mark + "; '",
      "\"; touch " + mark + "; \"",
      "\\",
      "back\\slash\\",
      "\\$(touch " + mark + ")",
      "$HOME ${HOME} $$ $V$",
      "~",
      "a=b",
      "-n",
      "%s%d",
      ")",
      "}",
      "#x",
      "!",
      "EOF",
      "a\tb\nc",
  };
  struct Position {
    const char* name;
    const char* command;  // writes to OUT
    const char* before;   // around the value in what it writes
    const char* after;
  };
  const Position positions[] = {
      {"plain", "printf '[%s]' $V$ > OUT", "[", "]"},
      {"in double quotes", "printf '%s' \"<$V$>\" > OUT", "<", ">"},
      {"in single quotes", "printf '%s' '<$V$>' > OUT", "<", ">"},
      {"inside \"$(...)\"", "printf '%s' \"$(printf '[%s]' $V$)\" > OUT", "[", "]"},
      {"quoted inside \"$(...)\"", "printf '%s' \"$(printf '%s' \"<$V$>\")\" > OUT", "<", ">"},
      {"inside backquotes", "printf '%s' \"`printf '[%s]' $V$`\" > OUT", "[", "]"},
      {"inside a word", "printf '%s' x$V$y > OUT", "x", "y"},
      {"after a backslash", "printf '[%s]' \\$V$ > OUT", "[", "]"},
      {"after a backslash in double quotes", "printf '%s' \"\\$V$\" > OUT", "\\", ""},
      {"in a here-document", "cat > OUT <<EOF\n<$V$>\nEOF\n", "<", ">\n"},
      {"in a here-document with tabs", "cat > OUT <<-EOF\n\t<$V$>\n\tEOF\n", "<", ">\n"},
      {"in a quoted here-document", "cat > OUT <<'EOF'\n<$V$>\nEOF\n", "<", ">\n"},
      {"in a here-document inside \"$(...)\"", "printf '%s' \"$(cat <<EOF\n<$V$>\nEOF\n)\" > OUT", "<", ">"},
      {"in a parameter's default", "printf '[%s]' ${UNSET_NAME:-$V$} > OUT", "[", "]"},
      {"in a parameter's default in double quotes", "printf '%s' \"<${UNSET_NAME:-$V$}>\" > OUT", "<", ">"},
  };
  struct Case {
    const Position* position;
    const std::string* value;
    size_t row;
  };
  std::vector<Case> cases;
  RowDriver rows = binShRows();
  for (const Position& position : positions) {
    for (const std::string& value : values) {
      cases.push_back({&position, &value, addInDir(rows, dir, position.command, value)});
    }
  }
  if (!kShellsRun) GTEST_SKIP() << kShellsSkipped;
  ASSERT_TRUE(rows.run()) << "the driver in " << dir << " ran every row";
  for (const Case& c : cases) {
    std::string exact = *c.value;
    for (char& ch : exact) ch = (ch == '\t' || ch == '\n') ? '_' : ch;
    const std::string where = std::string(c.position->name) + ": " + c.position->command + "\nvalue [" + *c.value +
                              "]\nfilled: " + rows.command(c.row);
    EXPECT_EQ(output(rows, c.row), c.position->before + exact + c.position->after) << where;
    EXPECT_FALSE(rows.result(c.row).ran) << "a value ran a command: " << where;
  }
}

// Every shell Debian can have as /bin/sh (dash, bash, busybox's ash), each
// run by name on the filled command: in each position where a value can
// stand it arrives exactly (control characters as '_'); where a shell could
// evaluate it (arithmetic, [[ ]], let, declare -i, offsets, subscripts,
// names, the command word) a value that is not a number is left empty; and
// no value ever runs (the marker file never appears). $W$ always holds a
// subscript that runs a command when bash evaluates it, so a value naming
// its variable is hostile too. Some 2000 shells run (positions x values x
// shells), one per case as the server runs a script, each shell's cases
// started by a driver script of its own, the three side by side. Its time
// is those shells' own: a case shares its shell with no other, so that no
// case's syntax error or value can reach another.
TEST_F(ScriptCommandTest, EveryPositionUnderEveryShell) {
  struct Shell {
    const char* name;
    std::vector<std::string> argv;  // before "-c"
  };
  const Shell shells[] = {{"dash", {"/bin/dash"}}, {"bash", {"/bin/bash"}}, {"busybox", {"/bin/busybox", "sh"}}};
  auto valuesFor = [](const std::string& mark) {
    return std::vector<std::string>{
        "$(touch " + mark + ")",
        "`touch " + mark + "`",
        "x[$(touch " + mark + ")]",
        "a[`touch " + mark + "`]",
        "; touch " + mark,
        "'; touch " + mark + "; '",
        "\"; touch " + mark + "; \"",
        "*",
        "a b",
        "  two  spaces  ",
        "line\ntouch " + mark,
        "EOF",
        "",
        "$HOME",
        "a$1",
        "OVUSBD_W",
        "-v",
        "\\",
        "x)",
        "touch " + mark,
    };
  };
  enum Check { kExact, kExactInBash, kFixed, kLeftEmpty };
  struct Position {
    const char* name;
    const char* command;  // writes to OUT
    Check check;
    const char* before;   // kExact: around the value in what it writes; kFixed: all of it
    const char* after;
    const char* empty[3];  // kLeftEmpty: what each shell writes (null: not checked)
  };
  const Position positions[] = {
      {"plain", "printf '[%s]' $V$ > OUT", kExact, "[", "]", {}},
      {"in double quotes", "printf '%s' \"<$V$>\" > OUT", kExact, "<", ">", {}},
      {"in single quotes", "printf '%s' '<$V$>' > OUT", kExact, "<", ">", {}},
      {"inside \"$(...)\"", "printf '%s' \"$(printf '[%s]' $V$)\" > OUT", kExact, "[", "]", {}},
      {"inside backquotes", "printf '%s' \"`printf '[%s]' $V$`\" > OUT", kExact, "[", "]", {}},
      {"inside a word", "printf '%s' x$V$y > OUT", kExact, "x", "y", {}},
      {"assigned", "x=$V$; printf '%s' \"<$x>\" > OUT", kExact, "<", ">", {}},
      {"exported", "export X=$V$; printf '%s' \"<$X>\" > OUT", kExact, "<", ">", {}},
      {"local", "f() { local y=$V$; printf '%s' \"<$y>\"; }; f > OUT", kExact, "<", ">", {}},
      {"[[ == ]]", "[[ $V$ == \"$V$\" ]] && printf '[%s]' \"$V$\" > OUT", kExactInBash, "[", "]", {}},
      {"tested", "[ \"$V$\" = \"$OTHER$\" ] || printf '[%s]' \"$V$\" > OUT", kExact, "[", "]", {}},
      {"for ... in", "for a in $V$; do printf '[%s]' \"$a\"; done > OUT", kExact, "[", "]", {}},
      {"case patterns without '(' inside \"$(...)\"",
       "printf '%s' \"$(case $V$ in $V$) printf '[%s]' $V$;; *) printf none;; esac)\" > OUT", kExact, "[", "]", {}},
      {"in a parameter's default", "printf '%s' \"<${UNSET_NAME:-$V$}>\" > OUT", kExact, "<", ">", {}},
      {"here-document", "cat > OUT <<EOF\n$V$\nEOF\nprintf '%s' after >> OUT", kExact, "", "\nafter", {}},
      {"quoted here-document", "cat > OUT <<'EOF'\n$V$\nEOF\nprintf '%s' after >> OUT", kExact, "", "\nafter", {}},
      {"here-document with tabs", "cat > OUT <<-EOF\n\t$V$\n\tEOF\nprintf '%s' after >> OUT", kExact, "",
       "\nafter", {}},
      {"here-document inside \"$(...)\"", "printf '%s' \"$(cat <<EOF\n$V$\nEOF\n)\" > OUT", kExact, "", "", {}},
      {"placeholder as a here-document's delimiter", "cat > OUT <<$V$\n<$OTHER$>\n$V$\nprintf '%s' after >> OUT",
       kFixed, "<other>\nafter", "", {}},
      {"arithmetic", "echo $(( $V$ + 0 )) > OUT", kLeftEmpty, "", "", {"0\n", "0\n", "0\n"}},
      {"arithmetic, second operand", "echo $(( 1 + $V$ )) > OUT", kLeftEmpty, "", "",
       {"<failed>", "<failed>", "<failed>"}},
      {"[[ -eq ]]", "[[ $V$ -eq 0 ]] && echo yes > OUT", kLeftEmpty, "", "", {"<failed>", "yes\n", nullptr}},
      {"(( ))", "(( $V$ + 1 )); echo $? > OUT", kLeftEmpty, "", "", {nullptr, "0\n", nullptr}},
      {"let", "let \"x=$V$+1\"; echo $x > OUT", kLeftEmpty, "", "", {nullptr, "1\n", "1\n"}},
      {"declare -i", "declare -i n=5; n=$V$; echo $n > OUT", kLeftEmpty, "", "", {nullptr, "0\n", nullptr}},
      {"offset", "printf '%s' \"${HOME:$V$:1}\" > OUT", kLeftEmpty, "", "", {nullptr, "/", "/"}},
      {"$[ ]", "echo $[ $V$ + 0 ] > OUT", kLeftEmpty, "", "", {nullptr, "0\n", nullptr}},
      {"a function's word", "f() { echo $(( $1 + 0 )); }; f $V$ > OUT", kLeftEmpty, "", "", {"0\n", "0\n", "0\n"}},
      {"here-string to let", "let \"x=$(cat)\" <<< $V$; echo \"[$x]\" > OUT", kLeftEmpty, "", "", {}},
      {"subscript", "a[$V$]=1; echo ${a[$V$]} > OUT", kLeftEmpty, "", "", {}},
      {"[ -v ]", "[ -v \"$V$\" ]; echo $? > OUT", kLeftEmpty, "", "", {nullptr, "1\n", nullptr}},
      {"printf -v", "printf -v y '%s' $V$; echo \"[$y]\" > OUT", kLeftEmpty, "", "", {nullptr, "[]\n", nullptr}},
      {"the command word", "$V$ > OUT", kLeftEmpty, "", "", {"<failed>", "<failed>", "<failed>"}},
  };
  // Each shell's rows run in a folder of their own, by a driver of their
  // own, the three drivers side by side.
  struct Case {
    const Position* position;
    std::string value;
    size_t row;
  };
  struct ShellRun {
    const Shell* shell;
    size_t which;
    RowDriver rows;
    std::vector<Case> cases;
    bool started, finished;
  };
  std::vector<ShellRun> runs;
  for (const Shell& shell : shells) {
    if (access(shell.argv[0].c_str(), X_OK) != 0) {
      fprintf(stderr, "%s is not installed (scripts/packages installs it): its cases are skipped\n", shell.name);
      continue;
    }
    const std::string folder = dir + "/" + shell.name;
    std::filesystem::create_directory(folder);
    const std::string mark = folder + "/ran";
    runs.push_back({&shell, size_t(&shell - shells), RowDriver(folder, mark, shell.argv), {}, false, false});
    ShellRun& run = runs.back();
    const std::string hostileW = "x[$(touch " + mark + ")]";
    for (const Position& position : positions) {
      for (const std::string& value : valuesFor(mark)) {
        const std::string line =
            "cd " + shellWord(folder) + " && : \"$W$\" && " + withOut(position.command, run.rows.nextOut());
        const std::string command =
            filled(line, {"$V$", value.c_str(), "$W$", hostileW.c_str(), "$OTHER$", "other"});
        ASSERT_FALSE(command.empty());
        run.cases.push_back({&position, value, run.rows.add(command)});
      }
    }
  }
  if (!kShellsRun) GTEST_SKIP() << kShellsSkipped;
  for (ShellRun& run : runs) run.started = run.rows.start();
  for (ShellRun& run : runs) run.finished = run.rows.finish();
  for (ShellRun& run : runs) {
    EXPECT_TRUE(run.started) << "the driver of " << run.shell->name << " started";
    if (!run.finished) {
      ADD_FAILURE() << "the driver of " << run.shell->name << " left rows without a result";
      continue;
    }
    for (const Case& c : run.cases) {
      const Position& position = *c.position;
      const RowDriver::Result& result = run.rows.result(c.row);
      const std::string out = result.status == 0 ? run.rows.out(c.row) : "<failed>";
      const std::string where = std::string(run.shell->name) + ", " + position.name + ": " + position.command +
                                "\nvalue [" + c.value + "]\nfilled: " + run.rows.command(c.row);
      std::string exact = c.value;
      for (char& ch : exact) ch = (ch == '\n') ? '_' : ch;
      if (position.check == kExact || (position.check == kExactInBash && run.which == 1)) {
        EXPECT_EQ(out, position.before + exact + position.after) << where;
      } else if (position.check == kFixed) {
        EXPECT_EQ(out, position.before) << where;
      } else if (position.empty[run.which] != nullptr) {
        EXPECT_EQ(out, position.empty[run.which]) << where;
      }
      EXPECT_FALSE(result.ran) << "the value ran a command: " << where;
    }
  }
  if (runs.empty()) GTEST_SKIP() << "none of dash, bash and busybox is installed";
}

// Numbers, addresses and plain names go in as they are, so arithmetic and
// here-documents read them as the administrator meant (a number with
// blanks still counts); any other value is left empty in arithmetic, so
// nothing of it is evaluated.
TEST_F(ScriptCommandTest, ArithmeticAndHereDocumentsWithPlainValues) {
  const std::string mark = marker();
  struct Case {
    std::string command;
    std::string value;
    std::string out;
  } cases[] = {
      {"echo $(( $V$ + 1 )) > OUT", "41", "42\n"},
      {"echo $(( $V$ + 1 )) > OUT", "-5", "-4\n"},
      {"echo $(( $V$ * 2 )) > OUT", "0x10", "32\n"},
      {"echo $(($V$+1)) > OUT", "7", "8\n"},
      {"echo $(( ($V$) * 2 )) > OUT", "1+1", "4\n"},
      {"echo \"$(( $V$ + 1 ))\" > OUT", "41", "42\n"},
      {"echo $(( $V$ + 1 )) > OUT", " 41 ", "42\n"},
      {"echo $(( $V$ + 1 )) > OUT", "$(touch " + mark + ")", "1\n"},
      {"echo $(( $V$ + 1 )) > OUT", "1; touch " + mark, "1\n"},
      {"echo $(( $V$ + 1 )) > OUT", "a[$(touch " + mark + ")]", "1\n"},
      {"cat > OUT <<EOF\nfrom $V$ to $OTHER$\nEOF\n", "10.0.0.1", "from 10.0.0.1 to other\n"},
      {"cat > OUT <<EOF\n$V$:7573\nEOF\n", "host-1.example", "host-1.example:7573\n"},
      {"cat > OUT <<EOF\n$V$\nEOF\necho after >> OUT", "EOFX", "EOFX\nafter\n"},
      {"cat <<A > OUT; cat <<B >> OUT\n$V$\nA\n'$V$'\nB\n", "it's", "it's\n'it's'\n"},
  };
  RowDriver rows = binShRows();
  std::vector<size_t> numbers;
  for (const Case& c : cases) numbers.push_back(addInDir(rows, dir, c.command, c.value));
  if (!kShellsRun) GTEST_SKIP() << kShellsSkipped;
  ASSERT_TRUE(rows.run()) << "the driver in " << dir << " ran every row";
  for (size_t i = 0; i < numbers.size(); i++) {
    const Case& c = cases[i];
    const std::string where = c.command + "\nvalue [" + c.value + "]\nfilled: " + rows.command(numbers[i]);
    EXPECT_EQ(output(rows, numbers[i]), c.out) << where;
    EXPECT_FALSE(rows.result(numbers[i]).ran) << "a value ran a command: " << where;
  }
}

// Whatever the command's text (unbalanced quotes, stray openers, broken
// here-documents), filling it ends, and with values that are plain numbers
// and addresses the line is exactly the command with the values written in
// (a plain name would be left out where a shell could evaluate it).
TEST(FillScriptCommand, AnyCommandTextWithPlainValuesIsTheWrittenInCommand) {
  const std::vector<std::string> pieces = {"$V$", "$ID$", "$", "(", ")", "((", "`", "\"", "'", "\\", "{", "}",
                                           "#",   "<<",   "<<-", "-", "\n", "\t", " ", "EOF", "a", "${", "$(", ";"};
  const char* pairs[] = {"$V$", "10.0.0.1:7573", "$ID$", "42"};
  unsigned seed = 12345;
  for (int round = 0; round < 3000; round++) {
    std::string command;
    const int length = round % 40;
    for (int i = 0; i < length; i++) {
      seed = seed * 1103515245u + 12345u;
      command += pieces[(seed >> 16) % pieces.size()];
    }
    char* line = fillScriptCommand(command.c_str(), pairs, 4);
    char* shown = showScriptCommand(command.c_str(), pairs, 4);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(shown, nullptr);
    // Each placeholder replaced, left to right, by its value.
    std::string written;
    for (size_t at = 0; at < command.size();) {
      if (command.compare(at, 3, "$V$") == 0) {
        written += pairs[1];
        at += 3;
      } else if (command.compare(at, 4, "$ID$") == 0) {
        written += pairs[3];
        at += 4;
      } else {
        written += command[at++];
      }
    }
    EXPECT_EQ(std::string(line), written) << "[" << command << "]";
    free(line);
    free(shown);
  }
}

// What the log shows: the command as written with the values in place,
// control characters as '_', and none of the shell variables.
TEST(ShowScriptCommand, ValuesInPlace) {
  const char* pairs[] = {"$V$", "a b'\n", "$ID$", "7", "$NONE$", nullptr};
  char* shown = showScriptCommand("run $V$ '$V$' \"$ID$\" $NONE$ $OTHER$\t#", pairs, 6);
  ASSERT_NE(shown, nullptr);
  EXPECT_STREQ(shown, "run a b'_ 'a b'_' \"7\"  $OTHER$_#");
  free(shown);
  char* line = fillScriptCommand("run $V$", pairs, 6);
  ASSERT_NE(line, nullptr);
  EXPECT_NE(strstr(line, "OVUSBD_V="), nullptr) << line;
  free(line);
  // A plain value is written in: the line is the command as it reads.
  line = fillScriptCommand("run $ID$ '$ID$' \"$ID$\"", pairs, 6);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "run 7 '7' \"7\"");
  free(line);
}

}  // namespace
