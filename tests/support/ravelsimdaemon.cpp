/*
 * Runs the simulated daemon binary through nsrun in private namespaces, with two host temporary
 * directories bound into the run as its /var/log and /var/run. Because of those binds, tests can
 * read its log and pid file and reach its control socket from the host. Start builds the run
 * options, starts the process, opens descriptors on the namespaces of the run's pid 1 and then
 * waits for the start line in the log. Stop signals the daemon and waits for its pid file and then
 * for every process to go. InNetwork and InNetworkAndIpc move the calling thread into the held
 * namespaces for one callback and then back.
 */
#include "tests/support/ravelsimdaemon.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/ravelsimcontrol.h"
#include "tests/support/wait.h"

namespace ravelsim {

namespace {

std::string MakeTempDir()
{
    // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather than
    // a string literal.
    char pattern[] = "/tmp/ravelsim-run-XXXXXX";
    const char* made = mkdtemp(pattern);
    // An empty name stands for failure; Start refuses to run when either directory is empty.
    return made ? made : "";
}

void RemoveTree(const std::string& path)
{
    // Removal errors are collected here and dropped, so cleanup in the destructor never throws.
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

} // namespace

// Both directories exist from construction on, before Start, so Log and RunFile have a path even
// when Start fails.
SimDaemon::SimDaemon() : m_logDir(MakeTempDir()), m_runDir(MakeTempDir()) {}

SimDaemon::~SimDaemon()
{
    if (m_netns >= 0)
        close(m_netns);
    if (m_ipcns >= 0)
        close(m_ipcns);
    // The run is ended before its bound host directories are deleted.
    m_process.reset();
    RemoveTree(m_logDir);
    RemoveTree(m_runDir);
}

bool SimDaemon::Start(const std::string& binary, const std::string& config, std::string* error,
                      const std::vector<nsrun::File>& files, const std::vector<std::string>& env)
{
    // Creating the namespaces and mounts needs root, so any other user fails here before anything
    // is started.
    if (geteuid() != 0) {
        *error = "needs root";
        return false;
    }
    if (m_logDir.empty() || m_runDir.empty()) {
        *error = "no temporary directory";
        return false;
    }
    nsrun::RunOptions run;
    run.argv = {binary};
    // The socket path lies inside the run's /var/run, which is m_runDir on the host; that is how
    // Driver reaches it through RunFile. Caller variables are appended after these two.
    run.env = {"RAVELSIM_ROOT=/var/run/ravelsim/devices/", "RAVELSIM_SOCKET=/var/run/ravelsim.sock"};
    run.env.insert(run.env.end(), env.begin(), env.end());
    // The run gets its own tmpfs /etc, and its /var/log and /var/run are the host directories, so
    // Log and DaemonPid read them from outside.
    run.mounts.push_back({nsrun::Mount::Kind::Tmpfs, "/etc", "", "", {"ld.so.cache"}});
    run.mounts.push_back({nsrun::Mount::Kind::Bind, "/var/log", m_logDir, "", {}});
    run.mounts.push_back({nsrun::Mount::Kind::Bind, "/var/run", m_runDir, "", {}});
    // An empty config writes no calvixd.conf at all.
    if (!config.empty())
        run.files.push_back({"/etc/calvixd.conf", config, 0644, 0, 0, nsrun::File::Type::Regular});
    run.files.insert(run.files.end(), files.begin(), files.end());
    m_process = nsrun::Process::start(run, error);
    if (!m_process)
        return false;
    // The namespace files of the run's pid 1 are opened through their host path; holding these
    // descriptors keeps the namespaces usable by InNetwork even after the run's processes end.
    m_netns = open(m_process->hostPath("/proc/1/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    m_ipcns = open(m_process->hostPath("/proc/1/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    if (m_netns < 0 || m_ipcns < 0) {
        *error = "the run's namespaces cannot be opened";
        return false;
    }
    // Uses WaitForLog's default 15 s timeout; on failure the log read so far goes into *error.
    if (!WaitForLog("Daemon started.\n")) {
        *error = "the daemon did not start; its log:\n" + Log();
        return false;
    }
    return true;
}

std::string SimDaemon::Log() const
{
    // Read afresh on every call, so WaitForLog sees each new line the daemon appends.
    return nsrun::readFile(m_logDir + "/calvixd.log");
}

bool SimDaemon::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    return testwait::waitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

std::string SimDaemon::Driver(const std::string& line) const
{
    return ControlRequest(RunFile("ravelsim.sock"), line);
}

pid_t SimDaemon::DaemonPid() const
{
    std::string text;
    if (!testwait::waitUntil(
            [&] {
                text = nsrun::readFile(RunFile("calvixd.pid"));
                // The file counts only once it ends in a newline, so a half-written pid is never
                // parsed.
                return !text.empty() && text.back() == '\n';
            },
            std::chrono::seconds(15)))
        return 0;
    // std::stoi takes the leading digits, for example "42\n" gives 42, and throws on text without
    // them.
    return static_cast<pid_t>(std::stoi(text));
}

bool SimDaemon::Stop()
{
    // DaemonPid may wait up to 15 s; a result of 0 makes Stop fail without sending any signal.
    pid_t daemon = DaemonPid();
    if (daemon <= 0 || m_process->killNs(daemon, SIGTERM) != 0)
        return false;
    // Success needs the pid file to disappear and then every process of the run to end, each
    // within 15 s; the second wait runs only after the first succeeds.
    return testwait::waitUntil([&] { return access(RunFile("calvixd.pid").c_str(), F_OK) != 0; },
                               std::chrono::seconds(15)) &&
           m_process->waitAll(std::chrono::seconds(15));
}

namespace {

// Runs fn with the calling thread in the given namespaces, then puts it
// back into its own.
bool InNamespaces(const std::vector<std::pair<int, int>>& targets, const std::function<void()>& fn)
{
    // Holds the thread's original namespace descriptor for each namespace actually entered, so the
    // restore loop undoes exactly those.
    std::vector<std::pair<int, int>> own;
    bool entered = true;
    for (const auto& [fd, type] : targets) {
        // Any type other than CLONE_NEWNET is treated as IPC.
        const char* path = type == CLONE_NEWNET ? "/proc/thread-self/ns/net" : "/proc/thread-self/ns/ipc";
        int mine = open(path, O_RDONLY | O_CLOEXEC);
        // Stops at the first namespace that cannot be entered; those entered before it are still
        // restored below, and fn is skipped.
        if (mine < 0 || fd < 0 || setns(fd, type) != 0) {
            if (mine >= 0)
                close(mine);
            entered = false;
            break;
        }
        own.push_back({mine, type});
    }
    if (entered)
        fn();
    // Restores the thread's namespaces in the order they were entered, closing each saved
    // descriptor.
    for (const auto& [fd, type] : own) {
        if (setns(fd, type) != 0)
            abort(); // a test thread left in the wrong namespace would mislead every later test
        close(fd);
    }
    return entered;
}

} // namespace

bool SimDaemon::InNetwork(const std::function<void()>& fn) const
{
    return InNamespaces({{m_netns, CLONE_NEWNET}}, fn);
}

bool SimDaemon::InNetworkAndIpc(const std::function<void()>& fn) const
{
    return InNamespaces({{m_netns, CLONE_NEWNET}, {m_ipcns, CLONE_NEWIPC}}, fn);
}

} // namespace ravelsim
