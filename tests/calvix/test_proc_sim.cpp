// calvix against the real daemon: calvixd with the simulated stub driver
// (calvixd_sim) runs in private namespaces; calvix joins its network
// namespace, where the daemon's abstract control socket lives. Remote
// clients of the daemon are test clients of its wire made in the same
// namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calvix/api.h"
#include "tests/support/calvixwire.h"
#include "tests/support/ravelsimdaemon.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using calvixwire::Connection;

// A session client sends a ping now and then, as a real client does: the
// daemon closes a session silent for 30 s, which a loaded machine can make
// a long test last.
class SessionKeepAlive {
 public:
  // The worker thread starts here, in the member initializer, so it relies on mutex_, cv_ and
  // stop_ being constructed first. They are, because thread_ is declared after them. The session
  // passed in must outlive this object; the tests declare it first so that it is destroyed last.
  explicit SessionKeepAlive(Connection* session)
      : thread_([this, session] {
          std::unique_lock<std::mutex> lock(mutex_);
          // wait_for returns false only when 5 s pass with stop_ still false, so a ping goes out
          // every 5 s. That is far inside the daemon's 30 s silence limit. When the destructor
          // sets stop_, the wait ends at once instead of finishing out the 5 s.
          while (!cv_.wait_for(lock, 5s, [this] { return stop_; })) {
            // A failed send ends the thread early. The destructor's join still works, because the
            // thread has already returned.
            if (!session->sendBytes(calvixwire::recordBytes({4, 8}))) return;
          }
        }) {}
  // stop_ is set under the lock before notify_one. A notification sent between the worker's
  // predicate check and its wait therefore cannot be lost. The join must finish before the members
  // the thread uses are destroyed.
  ~SessionKeepAlive() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Declared last so that it is the last member constructed and the first destroyed; the lambda it
  // runs uses the three members above.
  std::thread thread_;
};

// exitCode stays -1 in three cases: fork failed, the run was killed at its deadline, or the child
// ended by a signal rather than exiting.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The child wrote through a dup of this descriptor, which shares its file offset, so the offset
// sits at the end of the output. It must be rewound before reading. The function closes the
// descriptor, so it can be called only once per fd.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Users of the daemon's /etc: alice is in the user group, bob in none.
const char kPasswd[] =
    "root:x:0:0::/:/bin/sh\nalice:x:1000:1000::/:/bin/sh\nbob:x:1001:1001::/:/bin/sh\n"
    "carol:x:1002:1002::/:/bin/sh\ndave:x:1003:1003::/:/bin/sh\n";
// carol (1002) and dave (1003), like bob, have only their own groups. calvusradm has no members at
// all, so only alice is in either calvix group.
const char kGroup[] =
    "root:x:0:\ncalvusr:x:2000:alice\ncalvusradm:x:2001:\nalice:x:1000:\nbob:x:1001:\ncarol:x:1002:\ndave:x:1003:\n";

// Each test gets a fresh simulated daemon with these users. Without root the test is skipped,
// since the daemon start, the namespace joins and the setresuid drops need privilege.
class CalvixAgainstDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string error;
    // The passwd and group texts are written into the daemon's private /etc as regular files with
    // mode 0644, owned by 0:0.
    ASSERT_TRUE(daemon.Start(CALVIXD_SIM_BIN, "", &error,
                             {{"/etc/passwd", kPasswd, 0644, 0, 0, nsrun::File::Type::Regular},
                              {"/etc/group", kGroup, 0644, 0, 0, nsrun::File::Type::Regular}}))
        << error;
  }

  // Thin forwarders to the daemon harness, so that test bodies read as plain calls.
  std::string Log() const { return daemon.Log(); }
  bool WaitForLog(const std::string& text) const { return daemon.WaitForLog(text); }
  std::string Driver(const std::string& line) const { return daemon.Driver(line); }

  // Runs calvix in the daemon's network namespace, as root or as uid. A run
  // that has not ended after 30 s is killed (exit code -1).
  RunResult Calvix(const std::vector<std::string>& words, std::optional<uid_t> uid = std::nullopt) {
    RunResult result;
    // Output goes to temporary files rather than pipes. The parent only polls waitpid until the
    // child ends and reads afterwards, so a pipe could fill and block calvix.
    char outName[] = "/tmp/calvix-out-XXXXXX";
    char errName[] = "/tmp/calvix-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    // Unlinked at once: the open descriptors keep the files alive, and nothing stays in /tmp after
    // ReadAll closes them.
    unlink(outName);
    unlink(errName);
    // storage owns the strings that argv points into. It lives until execv, and data() gives the
    // non-const char* that execv wants.
    std::vector<std::string> storage = {CALVIX_BIN};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child inherits the namespace of the thread that forks it, and
    // execs before it could leave it.
    daemon.InNetwork([&] {
      pid = fork();
      if (pid != 0) return;
      dup2(outFd, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      // The order matters. setgroups and setresgid need privilege, so they must come before
      // setresuid drops it. Exit 126 marks a failed drop and 127 a failed exec, so neither looks
      // like a calvix result.
      if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
                  setresuid(*uid, *uid, *uid) != 0))
        _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    });
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // waitpid is polled every 5 ms. pid > 0 skips the loop when fork failed, leaving exitCode at
    // -1.
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        // status is set to -1 to mark the kill, so the check below cannot read the SIGKILL status
        // as an exit code.
        status = -1;
        break;
      }
      usleep(5000);
    }
    // Only a normal exit fills exitCode. A run killed by a signal or at the deadline keeps -1.
    if (pid > 0 && status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = ReadAll(outFd);
    result.err = ReadAll(errFd);
    return result;
  }

  // A remote client's session connection, opened in the daemon's network
  // namespace; its connection id.
  bool OpenSession(Connection* session, uint32_t* id, uint8_t platform) {
    bool opened = false;
    // The TCP connect has to happen inside the namespace, because 32032 listens on that
    // namespace's loopback. It is the default port that -info reports.
    daemon.InNetwork([&] { opened = session->connectTcp("127.0.0.1", 32032); });
    // The timeout is set even if the connect failed; the && chain below then returns false before
    // any read.
    session->setTimeoutMs(30000);
    std::vector<uint8_t> serverId;
    // The greeting is read only after a successful handshake, and it writes the daemon's
    // connection id through id.
    return opened && session->handshake('E', calvixwire::kServerVersion, platform) &&
           session->readGreetingStart(&serverId, id);
  }

  // One daemon per test. SetUp starts it, and tests that need it down call Stop.
  ravelsim::SimDaemon daemon;
};

// The frame calvix prints around a success message, ending in a blank line. Tests compare stdout
// with it byte for byte.
std::string SuccessBlock(const std::string& message) {
  return "\n====================== OPERATION SUCCESSFUL =====================\n" + message +
         "\n===================== ======================= ===================\n\n";
}

// The full error frame for refusals whose whole text is known in advance.
std::string ErrorBlock(const std::string& message) {
  return "\n***************************** ERROR *****************************\n" + message +
         "\n********************* *********************** *******************\n\n";
}

// The closing frame shared by every list and by the success and error blocks.
const char kListEnd[] = "\n===================== ======================= ===================\n\n";

// The expected listing when the single device on port 1-1 (serial SN0001) is known, with only its
// status line varying. For example, "plugged, shared" after -share.
std::string DeviceList(const std::string& status) {
  return "\n=================== LIST OF LOCAL USB DEVICES ===================\n"
         "\n   1: ACME Mouse - USB Mouse\n"
         "      Vid: 1234   Pid: 5678   Serial: SN0001\n"
         "      Status: " +
         status + "\n" + kListEnd;
}

// One calvix run and its expected exit code, stdout and stderr.
struct Step {
  std::vector<std::string> words;
  int exitCode;
  std::string out;
  std::string err;
  // The daemon's errors end with the source line of its record: only the
  // text before it is compared.
  bool errIsPrefix = false;
};

// Steps run in order against one daemon. Later steps depend on state left by earlier ones, such as
// a rule added before it is listed.
void RunSteps(const std::vector<Step>& steps, const std::function<RunResult(const std::vector<std::string>&)>& run) {
  for (const Step& step : steps) {
    std::string line;
    for (const std::string& word : step.words) line += word + " ";
    // SCOPED_TRACE tags each failure with the command line, e.g. "-share 1 ", so the failing step
    // can be found in a long table.
    SCOPED_TRACE(line);
    RunResult r = run(step.words);
    EXPECT_EQ(r.exitCode, step.exitCode) << r.err;
    EXPECT_EQ(r.out, step.out);
    // rfind(x, 0) == 0 is a prefix test: it searches only at position 0.
    if (step.errIsPrefix)
      EXPECT_EQ(r.err.rfind(step.err, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, step.err);
  }
}

// Only the opening frame and the text. It is meant for prefix matching, since the daemon appends
// an error number, module and line that vary.
std::string OperationError(const std::string& text) {
  return "\n***************************** ERROR *****************************\n" + text;
}

TEST_F(CalvixAgainstDaemon, ListsSharesAndExcludesAPluggedDevice) {
  // The stub driver plugs a device on port 1-1. The daemon notices asynchronously, so the log is
  // awaited before calvix asks for the list.
  ASSERT_EQ(Driver("plug 1-1 serial=SN0001"), "ok");
  ASSERT_TRUE(WaitForLog("USB device plugged (ACME Mouse")) << Log();

  // The device is picked three ways: by list number "1", by -usb-port and by -serial. Sharing an
  // already shared device ("-share 1" after the port share) still reports success.
  const std::vector<Step> steps = {
      {{"-version"}, 0, "USB Calvento for Linux v.3.10\n", ""},
      {{"-list-devices"}, 0, DeviceList("plugged"), ""},
      {{"-share", "-usb-port", "1-1"}, 0, SuccessBlock("USB device has been shared"), ""},
      {{"-list-devices"}, 0, DeviceList("plugged, shared"), ""},
      {{"-share", "1"}, 0, SuccessBlock("USB device has been shared"), ""},
      {{"-unshare", "-serial", "SN0001"}, 0, SuccessBlock("USB device has been unshared"), ""},
      {{"-add-exclusion", "1"}, 0, SuccessBlock("Device has been added to exclusion list"), ""},
      {{"-list-devices"}, 0, DeviceList("plugged, in exclusion list"), ""},
      {{"-remove-exclusion", "1"}, 0, SuccessBlock("Device has been removed from exclusion list"), ""},
      {{"-list-clients"},
       0,
       std::string("\n=================== LIST OF CONNECTED CLIENTS ===================\n\n<no clients>") + kListEnd,
       ""},
  };
  RunSteps(steps, [&](const std::vector<std::string>& words) { return Calvix(words); });
  // The share must also reach the daemon's log, not just calvix's output.
  EXPECT_NE(Log().find("USB device shared by user (ACME Mouse"), std::string::npos) << Log();

  // A device id the daemon does not know: its error comes back in the
  // operation error block.
  RunResult r = Calvix({"-share", "99"});
  // Exit code 5 is what calvix returns here, where the daemon itself refused. The text after "Can
  // not share USB device. " comes from the daemon and is not compared.
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("\n***************************** ERROR *****************************\nCan not share USB "
                        "device. ",
                        0),
            0u)
      << r.err;
}

// Records after the first sit at odd offsets in the list (1325 bytes each):
// finding the second device by its port reads its fields there.
TEST_F(CalvixAgainstDaemon, SharesTheSecondOfTwoDevicesByItsPort) {
  ASSERT_EQ(Driver("plug 1-1 serial=SN0001"), "ok");
  ASSERT_EQ(Driver("plug 1-2 serial=SN0002"), "ok");
  // Both plugs are awaited before the share. Each wait searches the whole log, so the order of the
  // two waits does not matter.
  ASSERT_TRUE(WaitForLog("USB device plugged (ACME Mouse; VID 1234; PID 5678; Serial SN0002")) << Log();
  ASSERT_TRUE(WaitForLog("USB device plugged (ACME Mouse; VID 1234; PID 5678; Serial SN0001")) << Log();

  RunResult r = Calvix({"-share", "-usb-port", "1-2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, SuccessBlock("USB device has been shared"));
  EXPECT_TRUE(WaitForLog("USB device shared by user (ACME Mouse; VID 1234; PID 5678; Serial SN0002; Port 1-2)"))
      << Log();
  // The search starts at the first "shared by user" entry. The earlier plug line for SN0001, which
  // has the same ending, therefore cannot match; only a share of the first device could.
  EXPECT_EQ(Log().find("Serial SN0001; Port 1-1).\n", Log().find("shared by user")), std::string::npos) << Log();
}

// A device's own strings are shown and logged with their control bytes as
// '?': an escape sequence must not recolour, retitle or rewrite the reader's
// terminal. The daemon keeps and hands out the strings as they are.
TEST_F(CalvixAgainstDaemon, DeviceTextsArePrintedAndLoggedWithoutControlBytes) {
  // "Mouse<ESC>[31mRed<ESC>[2K<ESC>]0;t<BEL>": red, line erased, title set.
  ASSERT_EQ(Driver("plug 1-1 serial=SN0001 product=Mouse%1b[31mRed%1b[2K%1b]0;t%07"), "ok");
  // raw is what the daemon stores and hands out; shown replaces each ESC (0x1b) and the BEL (0x07)
  // with '?'. That gives four replacements for this product name.
  const std::string raw = "ACME Mouse\x1b[31mRed\x1b[2K\x1b]0;t\x07";
  const std::string shown = "ACME Mouse?[31mRed?[2K?]0;t?";
  // Only the start of the line is awaited; the exact sanitized line is checked next.
  ASSERT_TRUE(WaitForLog("USB device plugged (")) << Log();
  EXPECT_NE(Log().find("USB device plugged (" + shown + "; VID 1234; PID 5678; Serial SN0001; Port 1-1).\n"),
            std::string::npos)
      << Log();
  // No ESC or BEL may appear anywhere in the log, not only in the plug line.
  EXPECT_EQ(Log().find_first_of("\x1b\x07"), std::string::npos) << Log();

  RunResult r = Calvix({"-list-devices"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\n=================== LIST OF LOCAL USB DEVICES ===================\n"
                   "\n   1: " + shown + " - USB Mouse\n"
                   "      Vid: 1234   Pid: 5678   Serial: SN0001\n"
                   "      Status: plugged\n" + kListEnd);

  bool listed = false;
  API_DEVICE_RECORD record;
  // The client API is called inside the daemon's namespaces. size goes in as the buffer size and
  // comes back as the bytes the daemon filled.
  ASSERT_TRUE(daemon.InNetworkAndIpc([&] {
    uint32_t size = sizeof record;
    // size == sizeof record confirms that exactly one record came back.
    listed = ApiOpen(false) && ApiListDevices(&record, &size) && size == sizeof record;
    ApiClose();
  }));
  ASSERT_TRUE(listed) << ApiGetLastError(nullptr);
  // The API gets the name unchanged: sanitizing happens only where text is printed or logged.
  EXPECT_EQ(std::string(record.name), raw);
}

// Every action that changes a setting, with its success block, and the
// checks that refuse before any request.
TEST_F(CalvixAgainstDaemon, SettingsActionsAndTheirRefusals) {
  ASSERT_EQ(Driver("plug 1-1 serial=SN0001"), "ok");
  ASSERT_TRUE(WaitForLog("USB device plugged (ACME Mouse")) << Log();

  // Shared by the two refusals whose argument is empty or missing.
  const std::string invalidRule = ErrorBlock("Invalid or no rule specified, please check and try again.");
  const std::string invalidMode =
      ErrorBlock("Invalid mode specified, please enter one of the following: allow, deny or disabled.");
  // Refusals come first, so that none of them leaves state behind. Exit code 1 marks a command
  // line calvix rejects itself. Exit code 3 marks a device or client that calvix does not find in
  // the daemon's lists ("9-9", client 7). Exit code 5 marks a request the daemon refused.
  const std::vector<Step> steps = {
      // Refused by the tool itself.
      {{"-share", "1", "-unshare", "1"},
       1,
       "",
       ErrorBlock("Multiple actions specified in the command line, please specify just one!")},
      {{"-frobnicate"}, 1, "", ErrorBlock("Unknown parameter specified in the command line.")},
      {{"-share", "-vid", "zz"}, 1, "", ErrorBlock("Syntax error in the command line.")},
      {{"-share", "-vid", "1234"},
       1,
       "",
       ErrorBlock("Invalid or incomplete device identifiers specified, please check parameters and try again.")},
      {{"-share", "-usb-port", "9-9"},
       3,
       "",
       ErrorBlock("Selected device not found, please check parameters and try again.")},
      {{"-set-tcp-port", "70000"}, 1, "", ErrorBlock("Invalid TCP port number, please check and try again.")},
      {{"-set-reset-method", "sideways", "1"},
       1,
       "",
       ErrorBlock("Invalid reset method specified, please enter one of the following: hard, soft, replug or "
                  "disabled.")},
      {{"-set-ip-filters-mode", "maybe"}, 1, "", invalidMode},
      {{"-add-ip-filter", ""}, 1, "", invalidRule},
      {{"-add-device-policy-rule", "Mice"}, 1, "", invalidRule},
      {{"-connect-to", "7-1"},
       3,
       "",
       ErrorBlock("Selected client not found, please check parameters and try again.")},
      {{"-close-callback", "-client", "h"},
       1,
       "",
       ErrorBlock("Invalid or incomplete callback identifier specified, please check parameters and try again.")},

      // Carried out by the daemon.
      {{"-info"},
       0,
       "\n===================== USB SERVER INFORMATION ====================\n"
       "Total USB devices in configuration: 1\n"
       "Total connected clients: 0\n"
       "USB device sharing mode: manual sharing\n"
       "USB server accepts incoming connections on 32032 tcp port\n"
       "Device Policy mode: disabled\n"
       "IP Filters mode: disabled\n"
       "===================== ======================= ===================\n\n",
       ""},
      {{"-pnp-instance-id", "1"}, 0, "/dev/bus/usb/001/002\n", ""},
      {{"-auto-share", "on"}, 0, SuccessBlock("Switched to auto-sharing mode"), ""},
      {{"-auto-share", "off"}, 0, SuccessBlock("Switched to manual-sharing mode"), ""},
      {{"-set-nickname", "Left Mouse", "1"}, 0, SuccessBlock("Nickname has been set"), ""},
      {{"-set-timeout", "15", "1"}, 0, SuccessBlock("Inactivity timeout has been set"), ""},
      {{"-set-acl-mode", "allow", "1"}, 0, SuccessBlock("ACL mode has been set"), ""},
      {{"-list-devices"},
       0,
       "\n=================== LIST OF LOCAL USB DEVICES ===================\n"
       "\n   1: Left Mouse\n"
       "      Vid: 1234   Pid: 5678   Serial: SN0001\n"
       "      Status: plugged\n"
       "      Inactivity timeout: 15 seconds\n"
       "      ACL mode: allow" +  // the closing frame's newline ends it
           std::string(kListEnd),
       ""},
      {{"-set-acl-mode", "disabled", "1"}, 0, SuccessBlock("ACL mode has been set"), ""},
      {{"-set-nickname", "", "1"}, 0, SuccessBlock("Nickname has been removed"), ""},
      {{"-set-timeout", "0", "1"}, 0, SuccessBlock("Inactivity timeout has been disabled"), ""},
      {{"-set-reset-method", "soft", "1"}, 0, SuccessBlock("Reset method has been set"), ""},
      {{"-set-ip-filters-mode", "deny"}, 0, SuccessBlock("IP Filters mode has been set"), ""},
      {{"-add-ip-filter", "10.0.0.9"}, 0, SuccessBlock("IP Filter rule has been added"), ""},
      {{"-add-ip-filter", "10.0.0.9"}, 0, SuccessBlock("IP Filter rule has been added"), ""},
      {{"-add-ip-filter", "10.0.0.10"}, 0, SuccessBlock("IP Filter rule has been added"), ""},
      {{"-list-ip-filters"},
       0,
       "\n===================== USB SERVER IP FILTERS =====================\n\n"
       "Mode: deny (deny connections from listed computers and allow all others)\n\n"
       "   1: 10.0.0.9\n   2: 10.0.0.10\n" +
           std::string(kListEnd),
       ""},
      {{"-remove-ip-filter", "1"}, 0, SuccessBlock("IP Filter rule has been removed"), ""},
      {{"-remove-ip-filter", "5"},
       5,
       "",
       OperationError("Can not remove IP filter. Selected rule not found, please check parameters and try again.\n"
                      "Error 2 module "),
       true},
      {{"-remove-ip-filter", "all"}, 0, SuccessBlock("All IP Filter rules have been removed"), ""},
      {{"-set-ip-filters-mode", "disabled"}, 0, SuccessBlock("IP Filters mode has been set"), ""},
      {{"-set-device-policy-mode", "allow"}, 0, SuccessBlock("Device Policy mode has been set"), ""},
      {{"-add-device-policy-rule", "Mice", "-vid", "1234"}, 0, SuccessBlock("Device Policy rule has been added"), ""},
      {{"-list-device-policy"},
       0,
       "\n==================== USB SERVER DEVICE POLICY ===================\n\n"
       "Mode: allow (allow redirection of usb devices that match the rules and deny all others)\n"
       "\n   1: Mice\n"
       "      Vid: 1234   Pid: <any>  Class: <any>  SubClass: <any>  Protocol: <any>  Port: <any>  Serial: <any>\n" +
           std::string(kListEnd),
       ""},
      {{"-remove-device-policy-rule", "1"}, 0, SuccessBlock("Device Policy rule has been removed"), ""},
      {{"-remove-device-policy-rule", "all"}, 0, SuccessBlock("All Device Policy rules have been removed"), ""},
      {{"-set-device-policy-mode", "disabled"}, 0, SuccessBlock("Device Policy mode has been set"), ""},
      {{"-set-acl-mode", "deny", "1"}, 0, SuccessBlock("ACL mode has been set"), ""},
      {{"-add-acl", "10.0.0.9", "1"}, 0, SuccessBlock("ACL rule has been added"), ""},
      {{"-list-acl", "1"},
       0,
       "\n========================= USB DEVICE ACL ========================\n\n"
       "Device: ACME Mouse - USB Mouse\n\n"
       "Mode: deny (deny connections for listed clients and allow all others)\n\n"
       "   1: 10.0.0.9\n" +
           std::string(kListEnd),
       ""},
      {{"-remove-acl", "1-1"}, 0, SuccessBlock("ACL rule has been removed"), ""},
      {{"-remove-acl", "all", "1"}, 0, SuccessBlock("All ACL rules have been removed"), ""},
      {{"-set-acl-mode", "disabled", "1"}, 0, SuccessBlock("ACL mode has been set"), ""},
  };
  RunSteps(steps, [&](const std::vector<std::string>& words) { return Calvix(words); });

  // A shared device that leaves stays listed.
  ASSERT_EQ(Calvix({"-share", "1"}).exitCode, 0);
  // The device is shared first, so that leaving does not drop it from the list.
  ASSERT_EQ(Driver("unplug 1-1"), "ok");
  // The daemon learns of the unplug asynchronously. calvix is rerun until the status reads "not
  // plugged, shared" or 15 s pass.
  EXPECT_TRUE(testwait::waitUntil([&] { return Calvix({"-list-devices"}).out == DeviceList("not plugged, shared"); },
                                  15s))
      << Calvix({"-list-devices"}).out;
}

// Lists with the device in several states, a session client using it, and
// a callback connection that cannot be reached.
TEST_F(CalvixAgainstDaemon, ConnectDisconnectAndCallbacks) {
  ASSERT_EQ(Driver("plug 1-1 serial=SN0001"), "ok");
  ASSERT_TRUE(WaitForLog("USB device plugged (ACME Mouse")) << Log();
  ASSERT_EQ(Calvix({"-share", "1"}).exitCode, 0);
  // Polls the stub driver until its reply for port 1-1 is no longer "ok -1", so that the share has
  // reached the driver before a client is sent in.
  ASSERT_TRUE(testwait::waitUntil([&] { return Driver("stub 1-1") != "ok -1"; }, 15s)) << Log();

  Connection session;
  uint32_t sessionId = 0;
  ASSERT_TRUE(OpenSession(&session, &sessionId, 144));
  // Constructed after session, so it is destroyed first and its thread stops pinging before the
  // connection goes away.
  SessionKeepAlive keepAlive(&session);
  sockaddr_in local = {};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(session.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  // Only the low 28 bits are printed and typed on calvix's command lines. For example, id
  // 0x10000005 gives "5".
  const std::string shortId = std::to_string(sessionId & 0x0FFFFFFF);

  // calvix waits until the client has opened the device's data connection.
  RunResult connected;
  // -connect-to blocks until the client has opened the data connection. It runs on its own thread
  // while this thread plays the client.
  std::thread connecting([&] { connected = Calvix({"-connect-to", shortId + "-1"}); });
  bool commanded = false;
  // At most 20 records are read looking for type 8 with word(8) == 1 and word(12) == 1. Any other
  // records before it are skipped.
  for (int i = 0; i < 20 && !commanded; ++i) {
    calvixwire::Record record;
    if (!session.readRecord(&record)) break;
    commanded = record.type == 8 && record.word(8) == 1 && record.word(12) == 1;
  }
  ASSERT_TRUE(commanded);
  Connection data;
  bool opened = false;
  daemon.InNetwork([&] { opened = data.connectTcp("127.0.0.1", 32032); });
  data.setTimeoutMs(30000);
  // The data connection uses the handshake letter 'C', where the session used 'E'.
  ASSERT_TRUE(opened && data.handshake('C', calvixwire::kServerVersion, 144));
  std::vector<uint8_t> echo;
  ASSERT_TRUE(data.sendBytes(calvixwire::connectRecord(1, sessionId, 144, &echo)));
  // The daemon sends back exactly the 16 bytes that connectRecord produced for this connection.
  ASSERT_EQ(data.receive(16), echo);
  ASSERT_TRUE(data.sendBytes("7", 1));
  // After this one-byte exchange the daemon considers the device connected, and calvix, waiting on
  // it, can return.
  ASSERT_EQ(data.receive(1), std::vector<uint8_t>{'6'});
  // Joined before connected is read, since the thread writes it.
  connecting.join();
  EXPECT_EQ(connected.exitCode, 0) << connected.err;
  EXPECT_EQ(connected.out, SuccessBlock("USB device connected to client"));
  ASSERT_TRUE(data.negotiate());

  const std::string client = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  RunResult list = Calvix({"-list-devices"});
  EXPECT_EQ(list.out, DeviceList("in use by 127.0.0.1"));
  // Nothing from the driver for a second: the device is in use but inactive.
  ASSERT_EQ(Calvix({"-set-timeout", "1", "1"}).exitCode, 0);
  const std::string inactive = "\n=================== LIST OF LOCAL USB DEVICES ===================\n"
                               "\n   1: ACME Mouse - USB Mouse\n"
                               "      Vid: 1234   Pid: 5678   Serial: SN0001\n"
                               "      Status: in use by 127.0.0.1, inactive\n"
                               "      Inactivity timeout: 1 seconds\n" +
                               std::string(kListEnd);
  EXPECT_TRUE(testwait::waitUntil([&] { return Calvix({"-list-devices"}).out == inactive; }, 15s))
      << Calvix({"-list-devices"}).out;
  ASSERT_EQ(Calvix({"-set-timeout", "0", "1"}).exitCode, 0);
  list = Calvix({"-list-clients"});
  EXPECT_EQ(list.out, "\n=================== LIST OF CONNECTED CLIENTS ===================\n"
                      "\n   " + shortId + ": Client at " + client + "\n"
                      "      Platform: Linux   Status: connected\n"
                      "      Uses device    1: ACME Mouse\n" + kListEnd);

  // The daemon tells the client to let the device go; it is free once the
  // client has closed the data connection.
  RunResult r = Calvix({"-disconnect", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, SuccessBlock("USB device disconnected from client"));
  commanded = false;
  for (int i = 0; i < 20 && !commanded; ++i) {
    calvixwire::Record record;
    if (!session.readRecord(&record)) break;
    // The release command has the same shape as the connect command, except word(12) == 2.
    commanded = record.type == 8 && record.word(8) == 1 && record.word(12) == 2;
  }
  EXPECT_TRUE(commanded);
  data.close();
  EXPECT_TRUE(testwait::waitUntil([&] { return Calvix({"-list-devices"}).out == DeviceList("plugged, shared"); },
                                  15s));

  // A callback connection to a port nobody listens on: added, listed as
  // down beside the session client, switched, closed.
  r = Calvix({"-create-callback", "127.0.0.1:40000"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, SuccessBlock("Callback connection to remote USB client has been added"));
  // Connection numbers are shared by sessions and callbacks.
  const std::string callbackId = std::to_string((sessionId & 0x0FFFFFFF) + 1);
  const std::string clients = "\n=================== LIST OF CONNECTED CLIENTS ===================\n"
                              "\n   " + shortId + ": Client at " + client + "\n"
                              "      Platform: Linux   Status: connected\n"
                              "\n   " + callbackId + ": Client at 127.0.0.1:40000 - callback connection\n"
                              "      Platform: unknown   Mode: %s   Status: disconnected\n" + kListEnd;
  // clients holds one %s for the mode. snprintf fills it, and the poll compares each fresh listing
  // with the result.
  auto listed = [&](const char* mode) {
    char expected[1024];
    snprintf(expected, sizeof expected, clients.c_str(), mode);
    return testwait::waitUntil([&] { return Calvix({"-list-clients"}).out == expected; }, 15s);
  };
  EXPECT_TRUE(listed("manual-connect")) << Calvix({"-list-clients"}).out;

  // The second close by address fails in calvix's own lookup (exit 3). Closing by the unknown
  // number 99 reaches the daemon and fails there (exit 5). "all" then removes the callback added
  // in between.
  const std::vector<Step> steps = {
      {{"-remote-auto-connect", "on", callbackId},
       0,
       SuccessBlock("Remote USB client switched to auto-connect mode"),
       ""},
      {{"-close-callback", "-client", "127.0.0.1:40000"},
       0,
       SuccessBlock("Callback connection to USB client has been closed"),
       ""},
      {{"-close-callback", "-client", "127.0.0.1:40000"},
       3,
       "",
       ErrorBlock("Selected callback connection not found, please check parameters and try again.")},
      {{"-close-callback", "99"},
       5,
       "",
       OperationError("Can not close callback connection to USB client. Selected client not found, please check "
                      "parameters and try again.\nError 1356 module "),
       true},
      {{"-create-callback", "127.0.0.1:40001"},
       0,
       SuccessBlock("Callback connection to remote USB client has been added"),
       ""},
      {{"-close-callback", "all"}, 0, SuccessBlock("All callback connections have been closed"), ""},
      {{"-disconnect-from", "all"}, 0, SuccessBlock("All USB devices disconnected"), ""},
  };
  RunSteps(steps, [&](const std::vector<std::string>& words) { return Calvix(words); });
  // Only the session client remains, and it no longer uses the device.
  std::string left = "\n=================== LIST OF CONNECTED CLIENTS ===================\n"
                     "\n   " + shortId + ": Client at " + client + "\n"
                     "      Platform: Linux   Status: connected\n" + std::string(kListEnd);
  EXPECT_TRUE(testwait::waitUntil([&] { return Calvix({"-list-clients"}).out == left; }, 15s))
      << Calvix({"-list-clients"}).out;
}

TEST_F(CalvixAgainstDaemon, AccessThroughTheGroupsAndAnUnreachableDaemon) {
  // alice is in calvusr and may use calvix.
  RunResult alice = Calvix({"-version"}, 1000);
  EXPECT_EQ(alice.exitCode, 0) << alice.err;
  EXPECT_EQ(alice.out, "USB Calvento for Linux v.3.10\n");

  // bob is in neither group. Exit code 2 and the initialization error show the control socket
  // refused him.
  RunResult bob = Calvix({"-version"}, 1001);
  EXPECT_EQ(bob.exitCode, 2);
  EXPECT_EQ(bob.out, "");
  // substr(0, 67) keeps just the opening frame: the newline, 29 stars, " ERROR ", 29 stars and
  // another newline.
  EXPECT_EQ(bob.err.rfind(ErrorBlock("").substr(0, 67) + "Command line initialization error. ", 0), 0u) << bob.err;

  // With the daemon stopped, calvix fails at connecting (exit 2) and prints the full hint text.
  ASSERT_TRUE(daemon.Stop()) << Log();
  RunResult gone = Calvix({"-list-devices"});
  EXPECT_EQ(gone.exitCode, 2);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err,
            ErrorBlock("Can not connect to USB Calvento for Linux daemon.\nPlease make sure the daemon is running. "
                       "If not, you can try\nstarting it manually. In case of failure, please check log file\nat "
                       "/var/log/calvixd.log and contact our support team."));
}

// Counts the names in a directory that do not start with '.', which leaves out "." and "..". A
// directory that cannot be opened counts as 0.
size_t CountEntries(const std::string& path) {
  size_t count = 0;
  if (DIR* dir = opendir(path.c_str())) {
    while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// A user outside the daemon's groups who keeps `slots` connections to the
// control socket, each silent, and opens another as soon as the daemon
// closes one, until Stop. Start returns once it has tried to open them
// all (a full listen queue makes it try again later).
class CControlFlood {
 public:
  // Stop runs here too, so a test that fails part way still ends the child.
  ~CControlFlood() { Stop(); }
  // Two close-on-exec pipes link parent and child. stop signals the child to quit once the parent
  // closes its write end. ready tells the parent the first round of connects is done.
  bool Start(const ravelsim::SimDaemon& daemon, uid_t uid, int slots) {
    int stop[2], ready[2];
    if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return false;
    daemon.InNetwork([&] {
      pid_ = fork();
      if (pid_ != 0) return;
      // The child closes every descriptor above 2 except stop[0] and ready[1]. Above all it closes
      // its copy of stop[1]; without that, the parent closing its own copy would never reach end
      // of file.
      int low = std::min(stop[0], ready[1]), high = std::max(stop[0], ready[1]);
      close_range(3, low - 1, 0);
      close_range(low + 1, high - 1, 0);
      close_range(high + 1, ~0U, 0);
      bool started = false;
      // Exit code 10 marks a failed drop. The parent then sees ready close without a byte.
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(10);
      // Slot 0 watches the stop pipe. The others start at -1, which poll ignores, and each becomes
      // a control connection.
      std::vector<pollfd> polled(static_cast<size_t>(slots) + 1, pollfd{-1, POLLIN, 0});
      polled[0].fd = stop[0];
      for (;;) {
        for (size_t i = 1; i < polled.size(); ++i) {
          if (polled[i].fd >= 0) continue;
          // The socket is non-blocking, so a full listen queue makes connect fail at once instead
          // of holding up the loop.
          polled[i].fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          sockaddr_un address = {};
          address.sun_family = AF_UNIX;
          // The address is abstract. sun_path[0] stays zero from the zero-initialized struct, and
          // the 12 name bytes follow it.
          memcpy(address.sun_path + 1, "calvixd.pipe", 12);
          // The length covers the leading zero byte, the 12 name bytes and one trailing zero byte.
          // All 14 bytes form the abstract name.
          socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + 12 + 1);
          if (connect(polled[i].fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            close(polled[i].fd);
            polled[i].fd = -1;
          }
        }
        // Written only once, after the first round of attempts. Exit 12 means the parent's read
        // end was gone.
        if (!started && write(ready[1], "r", 1) != 1) _exit(12);
        started = true;
        // With a 1000 ms timeout, empty slots are retried at least once a second even with no
        // events.
        if (poll(polled.data(), polled.size(), 1000) < 0) _exit(11);
        // The parent closing stop[1] makes slot 0 ready with end of file or hang-up, and the child
        // leaves.
        if (polled[0].revents) _exit(0);
        for (size_t i = 1; i < polled.size(); ++i) {
          if (polled[i].fd < 0 || !polled[i].revents) continue;
          char buffer[16];
          // Bytes the daemon sends are read and dropped, and the slot stays open. Anything else
          // (end of file, error, nothing readable) closes the slot so that the next round reopens
          // it.
          if (recv(polled[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) continue;
          close(polled[i].fd);
          polled[i].fd = -1;
        }
      }
    });
    // The parent keeps only stop[1] and ready[0]. Closing its ready[1] matters: if the child dies
    // before writing, read returns 0 instead of blocking forever.
    close(stop[0]);
    close(ready[1]);
    stop_ = stop[1];
    char byte = 0;
    // Start succeeds only if fork worked and the child sent its byte.
    bool started = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started;
  }
  // Safe to call twice: closing stop_ wakes the child, and waitpid reaps it so no zombie stays.
  // The destructor and floods.clear() both come here.
  void Stop() {
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// Refused users who keep the control socket busy with silent connections,
// reopened as soon as the daemon closes them, neither delay root's calvix
// nor make the daemon hold more threads and descriptors than its bounds;
// both come back when they leave.
TEST_F(CalvixAgainstDaemon, RootIsServedWhileRefusedUsersFloodTheControlSocket) {
  // The /proc entries read below belong to the host's view, so the daemon's pid inside its
  // namespace is mapped to its host pid.
  pid_t hostPid = 0;
  for (const nsrun::NsPid& entry : daemon.Run()->processes())
    if (entry.nsPid == daemon.DaemonPid()) hostPid = entry.hostPid;
  ASSERT_GT(hostPid, 0);
  const std::string tasks = "/proc/" + std::to_string(hostPid) + "/task";
  const std::string fds = "/proc/" + std::to_string(hostPid) + "/fd";
  // The daemon's bounds: 16 connections served and 4 of root's, 32 refused
  // ones kept open; a few more for the one being judged.
  const size_t kThreadRoom = 16 + 4;
  // 56 descriptors beyond the settled count.
  const size_t kDescriptorRoom = 16 + 4 + 32 + 4;
  // Times one whole calvix run, including fork and exec, in seconds.
  auto timed = [&](const std::vector<std::string>& words, double* seconds) {
    auto start = std::chrono::steady_clock::now();
    RunResult r = Calvix(words);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  };
  double quiet = 0;
  RunResult first = timed({"-list-devices"}, &quiet);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The counts are taken as settled when two samples 200 ms apart agree. The zero starting values
  // make the first sample always fail.
  size_t baseTasks = 0, baseFds = 0;
  // Root's last connection has ended once the counts settle.
  ASSERT_TRUE(testwait::waitUntil(
      [&] {
        size_t t = CountEntries(tasks), f = CountEntries(fds);
        bool settled = t == baseTasks && f == baseFds;
        baseTasks = t;
        baseFds = f;
        return settled;
      },
      30s, 200ms));

  std::vector<std::unique_ptr<CControlFlood>> floods;
  // Three refused users with 16 silent connections each: 48 connections kept against the control
  // socket.
  for (uid_t uid : {1001u, 1002u, 1003u}) {
    floods.push_back(std::make_unique<CControlFlood>());
    ASSERT_TRUE(floods.back()->Start(daemon, uid, 16));
  }
  double slowest = 0;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    double seconds = 0;
    RunResult r = timed({"-list-devices"}, &seconds);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, first.out);
    slowest = std::max(slowest, seconds);
    // Checked on every run, while the floods are live, against the baseline plus the daemon's
    // bounds.
    EXPECT_LE(CountEntries(tasks), baseTasks + kThreadRoom);
    EXPECT_LE(CountEntries(fds), baseFds + kDescriptorRoom);
  }
  // Timings are printed and recorded for reading, not asserted; the check is that each run
  // succeeds with the same output.
  printf("calvix -list-devices: %.3f s alone, at most %.3f s with 3 refused users flooding\n", quiet, slowest);
  RecordProperty("quiet_seconds", std::to_string(quiet));
  RecordProperty("flooded_seconds", std::to_string(slowest));

  // Destroying each flood runs Stop, so all 48 connections close and the counts should drop back
  // to the baseline.
  floods.clear();
  EXPECT_TRUE(testwait::waitUntil(
      [&] { return CountEntries(tasks) <= baseTasks && CountEntries(fds) <= baseFds; }, 30s))
      << CountEntries(tasks) << " of " << baseTasks << " threads, " << CountEntries(fds) << " of " << baseFds
      << " descriptors";
}

// The client API with change notifications, as a tool that stays open
// would use it: after a burst of plugs and unplugs its cached list ends as
// the daemon's, without a request of its own.
TEST_F(CalvixAgainstDaemon, NotificationsAfterABurstOfDeviceEvents) {
  std::atomic<int> notified{0};
  bool opened = false;
  // Opened with true for notifications, inside the daemon's namespaces. Later calls here run
  // outside them and rely on this open connection.
  ASSERT_TRUE(daemon.InNetworkAndIpc([&] { opened = ApiOpen(true); }));
  ASSERT_TRUE(opened) << ApiGetLastError(nullptr);
  // The callback gets the atomic counter back through its void* argument. The counter is atomic so
  // it can be read while notifications arrive.
  ASSERT_TRUE(ApiSetNotifyCallback([](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &notified));
  // A null buffer asks only for the size. The byte size divided by the record size gives the count
  // of cached devices, and a failed call counts as 0.
  auto cached = [] {
    uint32_t size = 0;
    return ApiListDevices(nullptr, &size) ? size / sizeof(API_DEVICE_RECORD) : 0;
  };
  EXPECT_EQ(cached(), 0u);

  constexpr int kDevices = 24;
  // Ports 1-1 to 1-24 with serials B1 to B24.
  for (int i = 1; i <= kDevices; ++i)
    ASSERT_EQ(Driver("plug 1-" + std::to_string(i) + " serial=B" + std::to_string(i)), "ok");
  EXPECT_TRUE(testwait::waitUntil([&] { return cached() == kDevices; }, 15s)) << cached();
  // The cache is refreshed before the callback runs.
  EXPECT_TRUE(testwait::waitUntil([&] { return notified.load() > 0; }, 15s)) << "a notification";
  // Unplugs 1-1 to 1-23 and leaves only port 1-24, so the remaining record must carry serial B24.
  for (int i = 1; i < kDevices; ++i)
    ASSERT_EQ(Driver("unplug 1-" + std::to_string(i)), "ok");
  EXPECT_TRUE(testwait::waitUntil([&] { return cached() == 1; }, 15s)) << cached();
  API_DEVICE_RECORD last;
  uint32_t size = sizeof last;
  ASSERT_TRUE(ApiListDevices(&last, &size));
  EXPECT_STREQ(last.serial, ("B" + std::to_string(kDevices)).c_str());
  ApiClose();
}


// The TCP port and the listen address change at run time: the listener
// moves, the file keeps the new values, and a failed restart still saves.
TEST_F(CalvixAgainstDaemon, TcpPortAndListenAddressChanges) {
  // A port counts as reachable only if both the connect and the handshake succeed. A closed port
  // fails at the connect.
  auto reaches = [&](const char* host, uint16_t port) {
    Connection client;
    bool opened = false;
    daemon.InNetwork([&] { opened = client.connectTcp(host, port); });
    client.setTimeoutMs(30000);
    return opened && client.handshake('E', calvixwire::kServerVersion, 1);
  };
  // Reads the daemon's config file through its path on the host.
  auto config = [&] { return nsrun::readFile(daemon.Run()->hostPath("/etc/calvixd.conf")); };
  ASSERT_TRUE(reaches("127.0.0.1", 32032));

  RunResult moved = Calvix({"-set-tcp-port", "32100"});
  EXPECT_EQ(moved.exitCode, 0) << moved.err;
  EXPECT_EQ(moved.out, SuccessBlock("TCP port has been changed"));
  EXPECT_TRUE(WaitForLog("TCP port changed to 32100\n")) << Log();
  EXPECT_TRUE(reaches("127.0.0.1", 32100));
  EXPECT_FALSE(reaches("127.0.0.1", 32032));
  EXPECT_NE(config().find("tcpport=32100\n"), std::string::npos) << config();

  // A port another program holds: the tool's text and exit code 6; the port
  // is saved all the same.
  int holder = -1;
  // Binding 32200 on any address in the daemon's namespace makes the daemon's own bind to that
  // port fail.
  daemon.InNetwork([&] {
    holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(32200);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(holder, 1), 0);
  });
  RunResult held = Calvix({"-set-tcp-port", "32200"});
  // Closed only after calvix returns, so the port stays held for the whole request.
  close(holder);
  EXPECT_EQ(held.exitCode, 6) << held.err;
  // Exit code 6 and this text come from calvix for a failed bind. The line number after the prefix
  // is not compared.
  EXPECT_EQ(held.err.rfind(OperationError("Can not change TCP port. Can not bind USB device, please try again.\n"
                                         "Error -268435455 module 0x0002 line "),
                          0),
            0u)
      << held.err;
  EXPECT_TRUE(WaitForLog("Can not restart TCP server after changing TCP port, selected TCP port is used by another "
                         "app (error -268435455 module 0x"))
      << Log();
  EXPECT_NE(config().find("tcpport=32200\n"), std::string::npos) << config();

  // Port 0: no TCP listener; the remote-desktop pipe still serves.
  RunResult off = Calvix({"-set-tcp-port", "0"});
  EXPECT_EQ(off.exitCode, 0) << off.err;
  EXPECT_TRUE(WaitForLog("TCP server disabled\n")) << Log();
  EXPECT_FALSE(reaches("127.0.0.1", 32200));
  EXPECT_FALSE(reaches("127.0.0.1", 0));
  Connection pipe;
  bool piped = false;
  // The remote-desktop pipe is a separate listener and keeps serving while TCP is off.
  daemon.InNetwork([&] { piped = pipe.connectPipe("calvixdvc.pipe"); });
  EXPECT_TRUE(piped);

  // The listen address: IPv4 only; a stopped TCP server stays stopped.
  // Every request of the client API connects anew, from the calling
  // thread's namespace.
  ASSERT_TRUE(daemon.InNetwork([&] {
    ASSERT_TRUE(ApiOpen(false)) << ApiGetLastError(nullptr);
    // ::1. The daemon refuses it with error 87, and the listen address is left unchanged.
    const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(ApiSetListenAddressV6(v6));
    EXPECT_EQ(ApiGetLastError(nullptr), 87u);
    const uint8_t loopback2[4] = {127, 0, 0, 2};
    EXPECT_TRUE(ApiSetListenAddressV4Bytes(loopback2)) << ApiGetLastError(nullptr);
  }));
  EXPECT_TRUE(WaitForLog("IPv4 network interface changed to 127.0.0.2\n")) << Log();
  EXPECT_NE(config().find("interface=127.0.0.2\n"), std::string::npos) << config();
  // The address changes, but with the port still 0 no listener comes back.
  EXPECT_FALSE(reaches("127.0.0.2", 0));

  // With a port again the server listens on that address only.
  ASSERT_TRUE(daemon.InNetwork([&] {
    EXPECT_TRUE(ApiSetTcpPort(32300)) << ApiGetLastError(nullptr);
    ApiClose();
  }));
  EXPECT_TRUE(reaches("127.0.0.2", 32300));
  EXPECT_FALSE(reaches("127.0.0.1", 32300));

  // The next start listens where the file says.
  std::string saved = config();
  ASSERT_TRUE(daemon.Stop());
  ravelsim::SimDaemon again;
  std::string error;
  ASSERT_TRUE(again.Start(CALVIXD_SIM_BIN, saved, &error)) << error;
  EXPECT_TRUE(again.WaitForLog("TCPv4 server started on 127.0.0.2:32300\n")) << again.Log();
}


}  // namespace
