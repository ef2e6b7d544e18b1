/*
 * Runs a target program or callback inside fresh mount, PID, network, IPC and UTS namespaces, and
 * lets a test watch and signal it from the host. Process::start copies every string and pointer
 * into a Plan before forking. It then forks a helper that unshares and forks the init; the init
 * lays the mounts, writes the requested files, brings up lo and forks the target. The children
 * talk to the parent only through fixed-size Records on one pipe, which start and later
 * readRecords consume. Destroying the handle kills the init, so the whole namespace ends, then
 * reaps the helper.
 */
#include "tests/support/nsrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nsrun {
namespace {

// Records on the report pipe, each written with one write() (below
// PIPE_BUF, so atomic).
struct Record {
    // 'B' comes from the helper; 'R', 'S' and set-up errors come from the init; chdir, credential
    // and exec errors come from the target after 'R' has already been sent.
    char tag;   // 'B' init's host pid, 'R' ready, 'E' error, 'S' target status
    int32_t a;  // pid, stage or wait status
    int32_t b;  // errno for 'E'
};

// Error stages reported by the children; the parent turns them into text.
enum Stage : int32_t {
    StageUnshare = 1,
    StageForkInit = 2,
    StagePrivate = 3,
    StageProc = 4,
    StageLoopback = 5,
    StageForkTarget = 6,
    StageChdir = 7,
    StageCredentials = 8,
    StageExec = 9,
    // Indexed stages add the list position, so 1003 means the fourth mount failed and 2000 means
    // the first file failed.
    StageMount = 1000,  // + mount index
    StageFile = 2000,   // + file index
};

// Everything the children need, prepared before fork(): after fork only
// system calls on these buffers run, no allocation (the test process may
// have threads holding allocator locks).
struct MountOp {
    Mount::Kind kind;
    const char *target;
    const char *source;
    // Pointers into the caller's RunOptions strings (or start's fileSources), which must stay
    // alive until the fork; the vector itself is filled before the fork, so the children never
    // allocate.
    std::vector<const char *> keep;
};
struct FileOp {
    const char *path;
    const char *content;
    // Byte count of content, so content holding zero bytes is still written whole.
    size_t length;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    File::Type type;
};
struct Plan {
    std::vector<MountOp> mounts;
    std::vector<FileOp> files;
    std::vector<char *> argv;
    std::vector<char *> envp;
    // Points at the caller's std::function; when it is non-empty the target runs it instead of
    // execve.
    const std::function<int()> *entry;
    const char *cwd;
    bool dropIds;
    uid_t uid;
    gid_t gid;
    int stdinFd;
    int stdoutFd;
    int stderrFd;
    int reportFd;
    // Device numbers of the tmpfs mounts this run laid; directories and mount-point files are only
    // created where the parent is on one of these. Any tmpfs past the 64th is not recorded.
    dev_t ourDevs[64];
    int ourDevCount;
};

// Retries only on EINTR; any other failed write is dropped, and the readers skip reads that are
// not exactly one Record.
void report(int fd, char tag, int32_t a, int32_t b)
{
    Record r{tag, a, b};
    ssize_t n;
    do {
        n = write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

[[noreturn]] void fail(const Plan &plan, int32_t stage)
{
    // errno is passed before anything else can change it; _exit skips the atexit handlers and
    // stdio buffers inherited from the test process.
    report(plan.reportFd, 'E', stage, errno);
    _exit(127);
}

bool isOurs(const Plan &plan, dev_t dev)
{
    for (int i = 0; i < plan.ourDevCount; i++)
        if (plan.ourDevs[i] == dev)
            return true;
    return false;
}

// Makes the missing directories of `path` (all components when `whole`,
// else all but the last), but only below a tmpfs this run laid: a missing
// directory whose parent lives on a host file system is refused.
bool makeDirs(const Plan &plan, const char *path, bool whole)
{
    char buffer[4096];
    size_t length = strlen(path);
    // Only absolute paths are accepted, because the walk below starts after the leading slash.
    if (length >= sizeof buffer || path[0] != '/') {
        errno = length >= sizeof buffer ? ENAMETOOLONG : EINVAL;
        return false;
    }
    memcpy(buffer, path, length + 1);
    // Drops the last component: /etc/app/conf becomes /etc/app, while /etc leaves an empty string,
    // meaning only the root is needed.
    if (!whole) {
        char *slash = strrchr(buffer, '/');
        *slash = 0;
        if (buffer[0] == 0)
            return true; // parent is "/"
    }
    // Each slash or the final NUL ends a prefix that is checked with the string cut at p; for
    // /etc/app the loop checks /etc, then /etc/app.
    for (char *p = buffer + 1;; p++) {
        bool end = *p == 0;
        if (!end && *p != '/')
            continue;
        *p = 0;
        struct stat here;
        // An existing prefix is accepted whatever device it lives on; only a missing one triggers
        // the device check of its parent.
        if (buffer[0] && stat(buffer, &here) != 0) {
            char *slash = strrchr(buffer, '/');
            *slash = 0;
            struct stat parent;
            // The parent is found by cutting at the prefix's last slash, and an empty parent
            // stands for the root.
            bool ours = stat(buffer[0] ? buffer : "/", &parent) == 0 && isOurs(plan, parent.st_dev);
            *slash = '/';
            if (!ours) {
                errno = EROFS;
                return false;
            }
            // EEXIST counts as success, so a directory that appears between stat and mkdir does
            // not fail the walk.
            if (mkdir(buffer, 0755) != 0 && errno != EEXIST)
                return false;
        }
        if (end)
            break;
        *p = '/';
    }
    return true;
}

// Makes `target` exist as a mount point of the same kind as `source`.
bool makeMountPoint(const Plan &plan, const char *target, bool directory)
{
    struct stat st;
    // An existing target of any type is used as it is.
    if (stat(target, &st) == 0)
        return true;
    if (directory)
        return makeDirs(plan, target, true);
    // For a file target only the parent directories are made, then an empty file is created to
    // mount over.
    if (!makeDirs(plan, target, false))
        return false;
    char parent[4096];
    snprintf(parent, sizeof parent, "%s", target);
    char *slash = strrchr(parent, '/');
    if (slash)
        *slash = 0;
    struct stat pst;
    // The same rule as makeDirs: the empty file is only created if its parent is on a tmpfs of
    // this run.
    if (stat(parent[0] ? parent : "/", &pst) != 0 || !isOurs(plan, pst.st_dev)) {
        errno = EROFS;
        return false;
    }
    int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Serves both Bind and File mounts; for File the source is the mount.N copy that start wrote.
// MS_REC also carries the submounts of a directory source.
bool bindOver(const Plan &plan, const char *source, const char *target)
{
    struct stat st;
    if (stat(source, &st) != 0)
        return false;
    if (!makeMountPoint(plan, target, S_ISDIR(st.st_mode)))
        return false;
    return mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

bool layTmpfs(Plan &plan, const MountOp &op)
{
    // The covered directory is opened with O_PATH before the tmpfs hides it, and only when entries
    // must be kept.
    int covered = -1;
    if (!op.keep.empty()) {
        covered = open(op.target, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (covered < 0)
            return false;
    }
    if (!makeDirs(plan, op.target, true))
        return false;
    // mode=0755 gives the new root the same mode makeDirs uses; MS_NOSUID makes set-id bits on
    // anything placed there ineffective.
    if (mount("tmpfs", op.target, "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return false;
    struct stat st;
    if (stat(op.target, &st) != 0)
        return false;
    // Recording the new device lets later mounts and files create entries below this tmpfs.
    if (plan.ourDevCount < 64)
        plan.ourDevs[plan.ourDevCount++] = st.st_dev;
    // Entries of the covered directory are reached through the descriptor
    // opened before the mount: /proc/self/fd/N resolves to the old dentry.
    for (const char *name : op.keep) {
        char from[4096], to[4096];
        // For /dev with keep entry null, this is /proc/self/fd/N/null: the host's /dev/null, still
        // reached through the old directory.
        snprintf(from, sizeof from, "/proc/self/fd/%d/%s", covered, name);
        snprintf(to, sizeof to, "%s/%s", op.target, name);
        struct stat est;
        // lstat so that a kept symlink is seen as a link and not as its target.
        if (lstat(from, &est) != 0)
            continue; // not on this host: nothing to keep
        // Symlinks such as fd or stdin are recreated with the same text instead of bound, so they
        // resolve inside the namespace.
        if (S_ISLNK(est.st_mode)) {
            char link[4096];
            ssize_t n = readlink(from, link, sizeof link - 1);
            if (n < 0)
                return false;
            link[n] = 0;
            if (symlink(link, to) != 0)
                return false;
            continue;
        }
        // Other entries get an empty directory or file as the bind target; device nodes get a
        // regular file, since a bind mount only needs a matching directory-or-not shape.
        if (S_ISDIR(est.st_mode)) {
            if (mkdir(to, 0755) != 0)
                return false;
        } else {
            int fd = open(to, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            close(fd);
        }
        if (mount(from, to, nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return false;
    }
    if (covered >= 0)
        close(covered);
    return true;
}

bool makeFile(const Plan &plan, const FileOp &f)
{
    // A Directory needs every component; other types need only their parent. Missing directories
    // are only made below a tmpfs of this run.
    if (!makeDirs(plan, f.path, f.type == File::Type::Directory))
        return false;
    if (f.type == File::Type::Directory) {
        // An existing directory keeps its content and only gets the requested mode.
        if (chmod(f.path, f.mode) != 0)
            return false;
    } else if (f.type == File::Type::Fifo) {
        // Any old entry is removed first because mkfifo fails on an existing name; the unlink
        // result is ignored since the name may not exist.
        unlink(f.path);
        // chmod afterwards sets the exact mode, which mkfifo's mode argument does not because the
        // umask reduces it.
        if (mkfifo(f.path, f.mode) != 0 || chmod(f.path, f.mode) != 0)
            return false;
    } else {
        int fd = open(f.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, f.mode);
        if (fd < 0)
            return false;
        size_t done = 0;
        // Loops because write may accept fewer bytes than asked.
        while (done < f.length) {
            ssize_t n = write(fd, f.content + done, f.length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fd);
                return false;
            }
            done += n;
        }
        // fchmod applies the mode even to a file that already existed, where open's mode argument
        // has no effect.
        if (fchmod(fd, f.mode) != 0) {
            close(fd);
            return false;
        }
        close(fd);
    }
    // Ownership is set last and applies to all three types.
    return chown(f.path, f.uid, f.gid) == 0;
}

bool loopbackUp()
{
    // A new network namespace starts with lo down; its flags are read and set through a throwaway
    // UDP socket so the target can use the loopback addresses.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    // Keeps the ioctl errno across close so fail reports the real cause.
    int saved = errno;
    close(s);
    errno = saved;
    return ok;
}

[[noreturn]] void runTarget(const Plan &plan)
{
    // Signal mask and ignored dispositions survive fork and exec, so both are reset to give the
    // target defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Setting SIGKILL, SIGSTOP or unused numbers fails harmlessly; results are not needed.
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    // dup2 onto 0, 1 and 2 clears close-on-exec on the new descriptors, so the exec'd target keeps
    // them while the originals close.
    if (plan.stdinFd >= 0)
        dup2(plan.stdinFd, 0);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore); // crash tests must not litter core files
    if (plan.stdoutFd >= 0)
        dup2(plan.stdoutFd, 1);
    if (plan.stderrFd >= 0)
        dup2(plan.stderrFd, 2);
    // Runs after all mounts, so cwd is resolved in the namespace's tree.
    if (chdir(plan.cwd) != 0)
        fail(plan, StageChdir);
    if (plan.dropIds) {
        // Groups are cleared and the gid is set before setuid, because once the uid is not root
        // those calls are no longer permitted.
        if (setgroups(0, nullptr) != 0 || setgid(plan.gid) != 0 || setuid(plan.uid) != 0)
            fail(plan, StageCredentials);
    }
    if (plan.entry && *plan.entry) {
        // Flushing before and after keeps stdio output in order; _exit would otherwise drop what
        // the callback buffered.
        fflush(nullptr);
        int code = (*plan.entry)();
        fflush(nullptr);
        _exit(code);
    }
    // argv[0] is used as a path; execve does no PATH search.
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    fail(plan, StageExec);
}

// PID 1 of the new namespace.
[[noreturn]] void runInit(Plan &plan)
{
    // Makes every mount private so the mounts below never propagate back to the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(plan, StagePrivate);
    // A fresh /proc shows the new PID namespace; the inherited one would show the host's
    // processes.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail(plan, StageProc);
    // Mounts apply in list order, so a later mount may target a path inside an earlier tmpfs.
    for (size_t i = 0; i < plan.mounts.size(); i++) {
        const MountOp &op = plan.mounts[i];
        bool ok = op.kind == Mount::Kind::Tmpfs ? layTmpfs(plan, op) : bindOver(plan, op.source, op.target);
        if (!ok)
            fail(plan, StageMount + static_cast<int32_t>(i));
    }
    for (size_t i = 0; i < plan.files.size(); i++)
        if (!makeFile(plan, plan.files[i]))
            fail(plan, StageFile + static_cast<int32_t>(i));
    if (!loopbackUp())
        fail(plan, StageLoopback);

    pid_t target = fork();
    if (target < 0)
        fail(plan, StageForkTarget);
    if (target == 0)
        runTarget(plan);
    // The pid sent is the one fork returns in the init, i.e. the target's pid inside the
    // namespace.
    report(plan.reportFd, 'R', target, 0);

    // Reap every process until none is left; the target's status goes to
    // the parent, orphaned daemons are reaped silently.
    for (;;) {
        int status;
        // waitpid(-1) fails with ECHILD once no child is left, which ends the loop.
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pid == target)
            report(plan.reportFd, 'S', status, 0);
    }
    // The init's exit ends the namespace; once every holder of the write end is gone the parent
    // reads EOF, which waitAll takes as no process being left.
    _exit(0);
}

std::string stageText(const RunOptions &run, int32_t stage)
{
    auto mountText = [&](const Mount &m) {
        const char *kind = m.kind == Mount::Kind::Tmpfs ? "tmpfs" : m.kind == Mount::Kind::Bind ? "bind" : "file";
        return std::string(kind) + " over " + m.target;
    };
    // File stages are tested first because any file stage such as 2001 also passes the lower bound
    // of the mount range.
    if (stage >= StageFile && stage - StageFile < static_cast<int32_t>(run.files.size()))
        return "making " + run.files[stage - StageFile].path;
    if (stage >= StageMount && stage - StageMount < static_cast<int32_t>(run.mounts.size()))
        return "mounting " + mountText(run.mounts[stage - StageMount]);
    switch (stage) {
    case StageUnshare: return "unshare";
    case StageForkInit: return "fork of the init";
    case StagePrivate: return "making mounts private";
    case StageProc: return "mounting /proc";
    case StageLoopback: return "bringing up lo";
    case StageForkTarget: return "fork of the target";
    case StageChdir: return "chdir to " + run.cwd;
    case StageCredentials: return "dropping to the given uid/gid";
    case StageExec: return "exec of " + (run.argv.empty() ? std::string("(none)") : run.argv[0]);
    // Covers indices outside the current lists and unknown stage numbers.
    default: return "stage " + std::to_string(stage);
    }
}

int openOutput(const std::string &path)
{
    // O_TRUNC gives each run empty captured output; O_CLOEXEC keeps these descriptors out of
    // unrelated children.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

} // namespace

std::string describe(const ExitStatus &status)
{
    if (status.exited)
        return "exit code " + std::to_string(status.code);
    // strsignal gives the system's text for the signal, e.g. signal 9 (Killed).
    return std::string("signal ") + std::to_string(status.signal) + " (" + strsignal(status.signal) + ")";
}

std::vector<Mount> isolatedSystemMounts()
{
    using K = Mount::Kind;
    // Fields are kind, target, source, content and keep; only /dev keeps host entries.
    return {
        {K::Tmpfs, "/etc", {}, {}, {}},
        {K::Tmpfs, "/run", {}, {}, {}},
        {K::Tmpfs, "/var/log", {}, {}, {}},
        {K::Tmpfs, "/sys", {}, {}, {}},
        {K::Tmpfs, "/dev", {}, {},
         {"null", "zero", "full", "random", "urandom", "tty", "fd", "stdin", "stdout", "stderr", "pts", "shm"}},
    };
}

std::string readFile(const std::string &path)
{
    // When the file cannot be opened nothing is extracted, so the result is empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<Process> Process::start(const RunOptions &run, std::string *error)
{
    // Returns nullptr so every failure path is a single return statement.
    auto setError = [&](const std::string &text) {
        if (error)
            *error = text;
        return nullptr;
    };
    if (run.argv.empty() && !run.entry)
        return setError("nothing to run");

    std::unique_ptr<Process> p(new Process);
    if (run.workDir.empty()) {
        // mkdtemp rewrites the XXXXXX in place with the unique name.
        char dir[] = "/tmp/nsrun.XXXXXX";
        if (!mkdtemp(dir))
            return setError(std::string("mkdtemp: ") + strerror(errno));
        p->workDir_ = dir;
        p->removeWorkDir_ = true;
    } else {
        p->workDir_ = run.workDir;
        std::error_code ec;
        std::filesystem::create_directories(p->workDir_, ec);
    }

    // Everything the children use is laid out here, before fork.
    std::vector<std::string> fileSources(run.mounts.size());
    for (size_t i = 0; i < run.mounts.size(); i++) {
        if (run.mounts[i].kind != Mount::Kind::File)
            continue;
        // Named by mount index: the third mount's content goes to mount.2 in the work directory.
        fileSources[i] = p->workDir_ + "/mount." + std::to_string(i);
        std::ofstream f(fileSources[i], std::ios::binary | std::ios::trunc);
        f << run.mounts[i].content;
        if (!f)
            return setError("cannot write " + fileSources[i]);
    }
    std::vector<std::string> env = run.env;
    // Forwards the test's sanitizer option variables unless run.env already sets them.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char *value = getenv(name);
        bool given = false;
        for (const auto &e : env)
            given = given || e.rfind(std::string(name) + "=", 0) == 0;
        if (value && !given)
            env.push_back(std::string(name) + "=" + value);
    }

    // Value-initialised, so ourDevCount starts at 0 and entry starts null.
    Plan plan{};
    for (size_t i = 0; i < run.mounts.size(); i++) {
        const Mount &m = run.mounts[i];
        MountOp op{m.kind, m.target.c_str(),
                   m.kind == Mount::Kind::File ? fileSources[i].c_str() : m.source.c_str(), {}};
        for (const auto &k : m.keep)
            op.keep.push_back(k.c_str());
        plan.mounts.push_back(op);
    }
    for (const File &f : run.files)
        plan.files.push_back({f.path.c_str(), f.content.data(), f.content.size(), f.mode, f.uid, f.gid, f.type});
    for (const auto &a : run.argv)
        plan.argv.push_back(const_cast<char *>(a.c_str()));
    plan.argv.push_back(nullptr);
    for (const auto &e : env)
        plan.envp.push_back(const_cast<char *>(e.c_str()));
    plan.envp.push_back(nullptr);
    plan.entry = &run.entry;
    plan.cwd = run.cwd.c_str();
    // Giving either id drops credentials; the gid defaults to the uid, so uid 1000 alone gives gid
    // 1000, while gid alone keeps uid 0.
    plan.dropIds = run.uid.has_value() || run.gid.has_value();
    plan.uid = run.uid.value_or(0);
    plan.gid = run.gid.value_or(run.uid.value_or(0));

    // The target's stdin is /dev/null, so it never reads the test's input.
    plan.stdinFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    plan.stdoutFd = plan.stderrFd = -1;
    if (run.captureOutput) {
        plan.stdoutFd = openOutput(p->workDir_ + "/stdout");
        plan.stderrFd = openOutput(p->workDir_ + "/stderr");
    }
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe out of the exec'd target, so its write end closes when the init and
    // helper are done.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return setError(std::string("pipe2: ") + strerror(errno));
    plan.reportFd = pipeFds[1];
    p->reportFd_ = pipeFds[0];

    fflush(nullptr); // buffered output must not be written twice
    pid_t helper = fork();
    if (helper == 0) {
        // A test that dies takes its namespaces with it: the helper dies
        // with the test, the init with the helper, and every process of
        // the namespace with the init.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(pipeFds[0]);
        // The helper stays in the host PID namespace; CLONE_NEWPID only applies to its children,
        // so the next fork becomes PID 1.
        if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0)
            fail(plan, StageUnshare);
        pid_t init = fork();
        if (init < 0)
            fail(plan, StageForkInit);
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            runInit(plan);
        }
        // The helper sees the init's host pid, which the parent needs for kill and /proc lookups.
        report(plan.reportFd, 'B', init, 0);
        // The helper closes its write end now so it does not delay EOF; it only waits for the init
        // after this.
        close(plan.reportFd);
        int status;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    // errno is kept before close can change it.
    int forkErrno = errno;
    // The parent must drop its own write end, or EOF could never be seen.
    close(pipeFds[1]);
    for (int fd : {plan.stdinFd, plan.stdoutFd, plan.stderrFd})
        if (fd >= 0)
            close(fd);
    if (helper < 0)
        return setError(std::string("fork: ") + strerror(forkErrno));
    p->helperPid_ = helper;

    // Wait for the init's pid and the ready (or error) record.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    // Both the init's pid ('B') and the ready record ('R') are needed, in either order.
    while (!(ready && p->initPid_)) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return setError("namespace set-up timed out");
        struct pollfd pfd{p->reportFd_, POLLIN, 0};
        // A poll timeout or interruption loops back to the deadline check.
        if (poll(&pfd, 1, left) <= 0)
            continue;
        Record r;
        ssize_t n = read(p->reportFd_, &r, sizeof r);
        // EOF before readiness means every writer ended without reporting, for example if the
        // helper was killed.
        if (n == 0)
            return setError("namespace set-up ended without a report");
        if (n != static_cast<ssize_t>(sizeof r))
            continue;
        if (r.tag == 'B')
            p->initPid_ = r.a;
        else if (r.tag == 'R') {
            ready = true;
            p->targetNsPid_ = r.a;
        }
        else if (r.tag == 'E')
            return setError(stageText(run, r.a) + ": " + strerror(r.b));
        else if (r.tag == 'S')
            p->status_ = WIFEXITED(r.a) ? ExitStatus::exitCode(WEXITSTATUS(r.a))
                                        : ExitStatus::killedBy(WTERMSIG(r.a));
    }
    // A failed exec is reported after 'R': catch it here while the caller
    // still gets a clear error.
    p->readRecords(0);
    return p;
}

// Reads the records that are there (waiting up to timeoutMs for the first);
// returns false on EOF.
bool Process::readRecords(int timeoutMs)
{
    while (!reportEof_) {
        struct pollfd pfd{reportFd_, POLLIN, 0};
        // Waits up to timeoutMs for the first record only; after that timeoutMs is 0, so it just
        // drains what is queued.
        int n = poll(&pfd, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout or a poll error returns true: the pipe is still open.
        if (n <= 0)
            return true;
        Record r;
        ssize_t got = read(reportFd_, &r, sizeof r);
        if (got == 0) {
            reportEof_ = true;
            break;
        }
        if (got != static_cast<ssize_t>(sizeof r))
            continue;
        if (r.tag == 'S')
            status_ = WIFEXITED(r.a) ? ExitStatus::exitCode(WEXITSTATUS(r.a))
                                     : ExitStatus::killedBy(WTERMSIG(r.a));
        else if (r.tag == 'E' && r.a == StageExec)
            fprintf(stderr, "nsrun: exec failed: %s\n", strerror(r.b));
        timeoutMs = 0;
    }
    return false;
}

Process::~Process()
{
    readRecords(0);
    // Only kills while the pipe is still open; after EOF the namespace is already gone.
    if (!reportEof_ && initPid_ > 0)
        ::kill(initPid_, SIGKILL); // takes every process of the namespace with it
    if (helperPid_ > 0) {
        int status;
        // The helper exits once the init has died, so this wait ends.
        while (waitpid(helperPid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (reportFd_ >= 0)
        close(reportFd_);
    if (removeWorkDir_) {
        std::error_code ec;
        std::filesystem::remove_all(workDir_, ec);
    }
}

std::vector<NsPid> Process::processes() const
{
    std::vector<NsPid> result;
    struct stat nsStat;
    // The PID namespace is identified by the device and inode of the init's ns/pid link.
    std::string nsLink = "/proc/" + std::to_string(initPid_) + "/ns/pid";
    if (stat(nsLink.c_str(), &nsStat) != 0)
        return result;
    DIR *proc = opendir("/proc");
    if (!proc)
        return result;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Skips non-numeric entries like self, as well as the init itself.
        if (*end || pid <= 0 || pid == initPid_)
            continue;
        struct stat st;
        std::string base = std::string("/proc/") + e->d_name;
        if (stat((base + "/ns/pid").c_str(), &st) != 0 || st.st_ino != nsStat.st_ino || st.st_dev != nsStat.st_dev)
            continue;
        std::istringstream status(readFile(base + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            // NSpid lists the pid from the outermost namespace inward, so "NSpid: 4321 2" gives
            // host pid 4321 and namespace pid 2.
            if (line.rfind("NSpid:", 0) != 0)
                continue;
            std::istringstream fields(line.substr(6));
            long value = 0, last = 0;
            while (fields >> value)
                last = value;
            if (last > 0)
                result.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(last)});
        }
    }
    closedir(proc);
    return result;
}

pid_t Process::pid() const
{
    // Drains pending records so a target that has ended reports 0 rather than a stale pid.
    const_cast<Process *>(this)->readRecords(0);
    if (status_)
        return 0;
    // The host pid is looked up each time by matching the target's namespace pid.
    for (const NsPid &p : processes())
        if (p.nsPid == targetNsPid_)
            return p.hostPid;
    return 0;
}

int Process::kill(int sig) const
{
    pid_t target = pid();
    if (target <= 0)
        return -ESRCH;
    // Returns the negated errno, so callers can compare with -ESRCH and similar values.
    return ::kill(target, sig) == 0 ? 0 : -errno;
}

int Process::killNs(pid_t nsPid, int sig) const
{
    for (const NsPid &p : processes())
        if (p.nsPid == nsPid)
            return ::kill(p.hostPid, sig) == 0 ? 0 : -errno;
    return -ESRCH;
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Ends on the target's status, on EOF (the namespace is gone, possibly without an 'S' record)
    // or at the deadline.
    while (!status_ && !reportEof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        readRecords(static_cast<int>(left.count()));
    }
    return status_;
}

bool Process::waitAll(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // EOF on the report pipe is the only signal that the namespace has no processes left.
    while (!reportEof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        readRecords(static_cast<int>(left.count()));
    }
    return true;
}

std::string Process::out() const { return readFile(workDir_ + "/stdout"); }
std::string Process::err() const { return readFile(workDir_ + "/stderr"); }

bool Process::waitForText(const std::string &file, const std::string &needle,
                          std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole file is reread each time; the first check happens even with a zero timeout.
        if (readFile(file).find(needle) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::waitForOut(const std::string &needle, std::chrono::milliseconds timeout) const
{
    return waitForText(workDir_ + "/stdout", needle, timeout);
}

bool Process::waitForErr(const std::string &needle, std::chrono::milliseconds timeout) const
{
    return waitForText(workDir_ + "/stderr", needle, timeout);
}

std::string Process::hostPath(const std::string &nsPath) const
{
    // The init's root view: with init 4321, /etc/app.conf becomes /proc/4321/root/etc/app.conf;
    // nsPath must begin with '/'.
    return "/proc/" + std::to_string(initPid_) + "/root" + nsPath;
}

int inNetworkNamespace(pid_t pid, const std::function<int()> &fn) {
  int result = -1;
  // setns runs on a fresh thread so the caller's threads keep their own network namespace; the
  // joined thread ends after fn.
  std::thread t([&] {
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open or setns leaves result at -1 and fn is not called.
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    result = fn();
  });
  t.join();
  return result;
}

} // namespace nsrun
