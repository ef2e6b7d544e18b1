/*
 * Runs a qemu guest for the tests through an external shell script and drives it over two
 * channels: pipes to its serial console, and a QMP Unix socket in the run directory. boot() calls
 * the script to fetch the kernel and build an initramfs, then forks the script's run step into its
 * own process group and starts one reader thread per channel. Both readers append to shared
 * buffers under mutex_ and wake changed_. Every waiting method (finish, waitConsole, qmp,
 * waitEvent) blocks on that condition variable with a deadline. StallWatch times QMP queries from
 * a thread of its own, and shutdown() tears everything down before the threads and buffers go.
 */
#include "tests/vm/guest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vmguest {

namespace {

using Clock = std::chrono::steady_clock;

// Wraps text in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns the whole file, or an empty string if it cannot be opened; used to pull the script's
// stderr files into error messages.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loops because write may take only part of the text; retries on EINTR and returns false on any
// other error or on a zero-byte write.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Binding port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning, so the port is only known to be free as of that moment. Returns 0 on
// any failure.
uint16_t freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// mkdtemp fills in the XXXXXX in place; on failure runDir_ stays empty, which boot() reports as
// "no run directory".
Guest::Guest() {
  char dir[] = "/tmp/ovusb-vm-XXXXXX";
  if (mkdtemp(dir)) runDir_ = dir;
}

Guest::~Guest() {
  shutdown();
  // Kept for a look after a failure (console.log, qemu.err).
  if (runDir_.empty()) return;
  // Errors are collected rather than thrown, so the destructor cannot throw; on a failed test only
  // the two large images are removed.
  std::error_code ignored;
  if (::testing::Test::HasFailure()) {
    std::filesystem::remove(runDir_ + "/stick.img", ignored);
    std::filesystem::remove(runDir_ + "/initrd.gz", ignored);
  } else {
    std::filesystem::remove_all(runDir_, ignored);
  }
}

// Runs the script with every argument quoted, through popen, and collects its stdout with trailing
// newlines removed. Its stderr goes to script.err in the run directory and is quoted into error_
// on a non-zero exit. Its stdin is /dev/null.
bool Guest::script(const std::vector<std::string>& arguments, std::string* output) {
  std::string command = quote(OVUSB_VM_SCRIPT);
  for (const std::string& argument : arguments) command += " " + quote(argument);
  std::string errors = runDir_ + "/script.err";
  command += " 2>" + quote(errors) + " </dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    error_ = "cannot run guest.sh";
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (output) *output = text;
  // arguments must not be empty here: the message names arguments[0].
  if (status != 0) {
    error_ = "guest.sh " + arguments[0] + " failed:\n" + readFile(errors);
    return false;
  }
  return true;
}

bool Guest::boot(const std::vector<GuestFile>& files, const std::vector<std::string>& qemuArguments, int seconds,
                 int bootTimeoutMs) {
  if (runDir_.empty()) {
    error_ = "no run directory";
    return false;
  }
  // Without the kernel the suite cannot run: that is a failure, not a skip.
  if (!script({"kernel"}, &kernelDir_)) return false;
  // The initramfs step takes the kernel directory, the output path and one source=guestPath pair
  // per file.
  std::vector<std::string> arguments = {"initramfs", kernelDir_, runDir_ + "/initrd.gz"};
  for (const GuestFile& file : files) arguments.push_back(file.source + "=" + file.guestPath);
  if (!script(arguments, nullptr)) return false;

  // A guest that dies leaves its console pipe without a reader: the write
  // fails instead of killing the test with its diagnostics unwritten.
  signal(SIGPIPE, SIG_IGN);
  // Chosen before the fork and passed as the run step's last fixed argument; port() reports it,
  // and it is 0 if no port could be found.
  port_ = freeLoopbackPort();
  // in feeds the child's stdin (console input) and out carries its stdout (console output).
  // O_CLOEXEC keeps the parent's ends out of the exec'd script, while dup2 onto 0 and 1 gives the
  // child copies without that flag.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) {
    error_ = "pipe failed";
    return false;
  }
  std::vector<std::string> argv = {"/bin/bash",           OVUSB_VM_SCRIPT,        "run", kernelDir_,
                                   runDir_ + "/initrd.gz", runDir_, std::to_string(seconds),
                                   std::to_string(port_)};
  argv.insert(argv.end(), qemuArguments.begin(), qemuArguments.end());
  // execv needs mutable char pointers ending in a null pointer; they point into argv's strings, so
  // argv must stay alive until the exec.
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  std::string errors = runDir_ + "/qemu.err";
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // Both child and parent call setpgid so the group exists whichever runs first; shutdown()
    // signals the whole group through the negative pid.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    // _exit(127) on exec failure skips the atexit handlers and the stdio buffers that fork copied
    // from the parent.
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  // Closing the child's ends here lets readConsole see end of file once the child and its
  // descendants exit.
  close(in[0]);
  close(out[1]);
  consoleIn_ = in[1];
  consoleOut_ = out[0];
  // The console reader must run before connectQmp, which gives up early once consoleClosed_ shows
  // that the child has already died.
  consoleThread_ = std::thread(&Guest::readConsole, this);
  if (!connectQmp(30000)) {
    error_ = "no QMP socket: " + readFile(errors) + diagnostics();
    return false;
  }
  // Offset 0: the marker counts wherever it appears in the console so far.
  if (!waitConsole("@@ready", 0, bootTimeoutMs)) {
    error_ = "guest did not come up\n" + readFile(errors) + diagnostics();
    return false;
  }
  std::string output;
  // A round trip through start and finish shows the shell actually reads commands, not just that
  // the guest printed its marker.
  if (run("true", &output, 30000) != 0) {
    error_ = "guest shell does not answer\n" + diagnostics();
    return false;
  }
  return true;
}

// Retries every 50 ms until qemu has created the socket, and gives up early if the console closes.
// After connecting, it waits for the first line (the greeting) and then sends qmp_capabilities,
// whose "return" reply must arrive before other commands are accepted. The same deadline covers
// the retries and the greeting.
bool Guest::connectQmp(int timeoutMs) {
  std::string path = runDir_ + "/qmp.sock";
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      qmpFd_ = fd;
      qmpThread_ = std::thread(&Guest::readQmp, this);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A non-empty qmpLines_ means the greeting arrived; the lock is released before qmp()
        // takes it again.
        if (!changed_.wait_until(lock, deadline, [this] { return !qmpLines_.empty() || qmpClosed_; })) return false;
        if (qmpClosed_) return false;
      }
      return qmp("qmp_capabilities").find("\"return\"") != std::string::npos;
    }
    close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (consoleClosed_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // qemu has not made the socket yet
  }
  return false;
}

// Runs until end of file or an error. Each chunk is appended with carriage returns dropped, so
// markers match on plain newlines, and every waiter is woken.
void Guest::readConsole() {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(consoleOut_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      consoleClosed_ = true;
      changed_.notify_all();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') console_.push_back(buffer[i]);
    }
    changed_.notify_all();
  }
}

// Splits the stream into lines, and a partial line stays in pending until its newline arrives.
// Replies and events alike are kept in qmpLines_ for the life of the guest, which is why waitEvent
// can see events from before its call.
void Guest::readQmp() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(qmpFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      qmpClosed_ = true;
      changed_.notify_all();
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      qmpLines_.push_back(line);
      pending.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
}

// Ids come from the same counter as QMP request ids, so they are unique across both channels.
int Guest::start(const std::string& command) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = ++nextId_;
  }
  // For id 3 and command ls the line sent is: echo @@begin-3; (ls) 2>&1; echo "@@end-3 $?", so the
  // console shows @@begin-3, the output, then "@@end-3 0".
  std::string n = std::to_string(id);
  // The markers frame the output; the subshell keeps a failing command from
  // ending the console's shell.
  writeAll(consoleIn_, "echo @@begin-" + n + "; (" + command + ") 2>&1; echo \"@@end-" + n + " $?\"\n");
  return id;
}

// Waits until the end marker and the newline after it are both on the console, so the status
// digits are complete. The output is the text between the begin marker's line and the end marker,
// or empty if no begin marker precedes it. Returns -1 on time-out, or when the console closed
// before the end marker.
int Guest::finish(int id, std::string* output, int timeoutMs) {
  std::string n = std::to_string(id);
  std::string begin = "@@begin-" + n + "\n", end = "@@end-" + n + " ";
  std::unique_lock<std::mutex> lock(mutex_);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t endAt = std::string::npos;
  bool done = changed_.wait_until(lock, deadline, [&] {
    endAt = console_.find(end);
    return (endAt != std::string::npos && console_.find('\n', endAt) != std::string::npos) || consoleClosed_;
  });
  if (!done || endAt == std::string::npos) return -1;
  size_t beginAt = console_.find(begin);
  if (output) {
    *output = beginAt == std::string::npos || beginAt > endAt ? ""
                                                               : console_.substr(beginAt + begin.size(),
                                                                                 endAt - beginAt - begin.size());
  }
  // atoi reads the status digits after the marker, e.g. "@@end-3 2\n" gives 2.
  return atoi(console_.c_str() + endAt + end.size());
}

int Guest::run(const std::string& command, std::string* output, int timeoutMs) {
  return finish(start(command), output, timeoutMs);
}

// Only text at or after offset from counts. A closed console ends the wait early, and the final
// find then makes the result false unless the text did arrive.
bool Guest::waitConsole(const std::string& text, size_t from, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return (console_.size() > from && console_.find(text, from) != std::string::npos) || consoleClosed_;
  }) && console_.find(text, from) != std::string::npos;
}

std::string Guest::console() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return console_;
}

std::string Guest::consoleTail(size_t bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return console_.size() > bytes ? console_.substr(console_.size() - bytes) : console_;
}

std::string Guest::diagnostics() const {
  return "\n(run directory " + runDir_ + ")\n--- console tail ---\n" + consoleTail() + "\n---";
}

// Stamps the request with an id such as "q7" (quotes included, as the reply carries it) and
// searches only lines that arrived after the request was prepared. Event lines are skipped even if
// they contain the id. Returns the matching line, or an empty string on time-out, a closed socket,
// a failed write or no connection.
std::string Guest::qmp(const std::string& command, const std::string& arguments, int timeoutMs) {
  if (qmpFd_ < 0) return "";
  std::string id;
  size_t seen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = "\"q" + std::to_string(++nextId_) + "\"";
    seen = qmpLines_.size();
  }
  std::string request = "{\"execute\": \"" + command + "\"";
  if (!arguments.empty()) request += ", \"arguments\": " + arguments;
  request += ", \"id\": " + id + "}\n";
  {
    std::lock_guard<std::mutex> lock(qmpWrite_);
    if (!writeAll(qmpFd_, request)) return "";
  }
  std::unique_lock<std::mutex> lock(mutex_);
  std::string reply;
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (size_t i = seen; i < qmpLines_.size(); ++i) {
      if (qmpLines_[i].find(id) != std::string::npos && qmpLines_[i].find("\"event\"") == std::string::npos) {
        reply = qmpLines_[i];
        return true;
      }
    }
    return qmpClosed_;
  });
  return reply;
}

// Success means the reply holds a "return" member; an error reply, or an empty string from a
// time-out, gives false.
bool Guest::qmpOk(const std::string& command, const std::string& arguments, std::string* reply) {
  std::string line = qmp(command, arguments);
  if (reply) *reply = line;
  return line.find("\"return\"") != std::string::npos;
}

// Scans every event line received so far, so an event that came before the call satisfies it. A
// closed socket ends the wait, and the result is then false.
bool Guest::waitEvent(const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& line : qmpLines_) {
      if (line.find("\"event\"") != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return qmpClosed_;
  }) && !qmpClosed_;
}

// The thread starts in the initializer list; thread_ is declared last, so guest_, the mutex and
// the flags are set up before watch() runs.
StallWatch::StallWatch(Guest& guest) : guest_(guest), thread_(&StallWatch::watch, this) {}

StallWatch::~StallWatch() { stop(); }

// stopping_ is set under the lock before notifying, so the watcher cannot miss it between its
// check and its wait. The join waits out any query in flight, up to that query's own limit.
double StallWatch::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return stalled_;
}

// Each round times one query-status, whose 600-second limit lets a long stall be measured rather
// than cut short; e.g. a 3.5 s wait adds 2.5 to stalled_. An empty reply (closed socket or
// time-out) ends the watch. The lock is dropped around the query so stop() can set stopping_
// meanwhile.
void StallWatch::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    const auto asked = Clock::now();
    const bool answered = !guest_.qmp("query-status", "", 600000).empty();
    const double waited = std::chrono::duration<double>(Clock::now() - asked).count();
    lock.lock();
    if (!answered) break;
    // A loaded host answers within a second; beyond it qemu was held.
    if (waited > 1.0) stalled_ += waited - 1.0;
    // Sampling, not waiting for an event: the pause only spares qemu.
    stopped_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; });
  }
}

// Asks qemu to quit, polls up to 10 s for the script to exit, and kills its process group either
// way. Shutting down the QMP socket wakes readQmp so it can be joined, and only then is the
// descriptor closed. The console reader is likewise joined before consoleOut_ is closed, so it
// never reads a closed or reused descriptor.
void Guest::shutdown() {
  if (pid_ > 0) {
    if (qmpFd_ >= 0) qmp("quit", "", 5000);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a child's exit cannot be waited on with a deadline
    }
    // The group holds timeout(1) and qemu; nothing of it may outlive the test.
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  if (qmpFd_ >= 0) {
    ::shutdown(qmpFd_, SHUT_RDWR);
    if (qmpThread_.joinable()) qmpThread_.join();
    close(qmpFd_);
    qmpFd_ = -1;
  }
  if (consoleIn_ >= 0) {
    close(consoleIn_);
    consoleIn_ = -1;
  }
  if (consoleThread_.joinable()) consoleThread_.join();
  if (consoleOut_ >= 0) {
    close(consoleOut_);
    consoleOut_ = -1;
  }
}

// 600 tries 0.1 s apart give about a minute; the 90 s console limit leaves room for the loop
// itself, so -1 means the console stopped answering.
int waitGuest(Guest& guest, const std::string& condition, std::string* output) {
  return guest.run("for i in $(seq 600); do " + condition + " && exit 0; sleep 0.1; done; exit 1", output, 90000);
}

std::string describe(Guest& guest, const std::string& commands) {
  std::string output;
  guest.run(commands, &output);
  return output + guest.diagnostics();
}

// An unset or empty variable falls back to built.
std::string serverBinary(const char* built) {
  const char* chosen = getenv("OVUSB_VM_SERVER");
  return chosen && *chosen ? chosen : built;
}

// Newlines become \n in the printf format and single quotes are shell-escaped, so the config lines
// reach the guest file. The server starts in a background subshell with its streams detached.
// netstat is then checked every 0.1 s, up to 300 times, for a listener on port 7575, and the log
// is printed if none appears.
bool startServer(Guest& guest, const std::string& configLines, std::string* why) {
  std::string config = "TCPPort=7575\n" + configLines;
  std::string quoted;
  for (char c : config) quoted += c == '\n' ? std::string("\\n") : c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string output;
  int status = guest.run("printf '" + quoted + "' >/etc/ovusbd.ini && "
                         "(ovusbd -c /etc/ovusbd.ini -r /tmp/ovusbd.log </dev/null >/dev/null 2>&1 &) && "
                         "for i in $(seq 300); do netstat -ltn | grep -q ':7575 ' && exit 0; sleep 0.1; done; "
                         "cat /tmp/ovusbd.log; exit 1",
                         &output, 60000);
  if (status != 0 && why) *why = output + guest.diagnostics();
  return status == 0;
}

std::string serverLog(Guest& guest) {
  std::string log;
  guest.run("cat /tmp/ovusbd.log", &log);
  return log;
}

}  // namespace vmguest
