// calvixd with the simulated `ravel` driver: the daemon's own main, with the
// driver seam and the sysfs root pointed at the model before start-up. The
// model's control socket (tests/support/ravelsimcontrol.h) is served from
// the daemon's first call into the driver on, so it runs in the daemonised
// process. A test scales the bounds of what session connections hold down
// through the environment: CALVIXD_SIM_UNSENT_TOTAL, CALVIXD_SIM_UNSENT_CAP,
// CALVIXD_SIM_UNSENT_CONNECTION and CALVIXD_SIM_SEND_BUFFER, in bytes.
#include <cstdlib>
#include <mutex>
#include <string>

#include "calvixd/app/daemon.h"
#include "calvixd/driver/ravelsys.h"
#include "calvixd/driver/usbsysfs.h"
#include "tests/support/ravelsim.h"
#include "tests/support/ravelsimcontrol.h"

namespace {

ravelsim::RavelSim* g_sim = nullptr;
RavelSys g_simTable;
std::string g_socketPath;
std::once_flag g_serving;

void EnsureServing()
{
    std::call_once(g_serving, [] { ravelsim::StartControlServer(g_sim, g_socketPath); });
}

int ServedOpen(const char* path, int flags)
{
    EnsureServing();
    return g_simTable.open(path, flags);
}
int ServedClose(int fd)
{
    return g_simTable.close(fd);
}
int ServedIoctl(int fd, unsigned long request, void* argument)
{
    return g_simTable.ioctl(fd, request, argument);
}
ssize_t ServedReadProcDevices(char* buffer, size_t size)
{
    EnsureServing();
    return g_simTable.readProcDevices(buffer, size);
}

const RavelSys SERVED_TABLE = {ServedOpen, ServedClose, ServedIoctl, ServedReadProcDevices};

// The value of the variable when it is a whole number, else `otherwise`.
template <typename T>
T FromEnvironment(const char* name, T otherwise)
{
    const char* text = getenv(name);
    if (!text || !*text)
        return otherwise;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return *end == '\0' ? static_cast<T>(value) : otherwise;
}

} // namespace

int main(int argc, char** argv)
{
    const char* socketPath = argc > 1 ? argv[1] : getenv("RAVELSIM_SOCKET");
    const char* root = getenv("RAVELSIM_ROOT");
    static std::string sysfsRoot = root && *root ? root : "/run/ravelsim/devices/";
    if (sysfsRoot.back() != '/')
        sysfsRoot += '/';
    g_socketPath = socketPath && *socketPath ? socketPath : "/run/ravelsim/control";
    g_sim = new ravelsim::RavelSim(sysfsRoot);
    g_sim->Install();
    g_simTable = *ravelSys;
    ravelSys = &SERVED_TABLE;
    usbSysfsRoot = sysfsRoot.c_str();
    CoreSettings settings;
    UnsentLimits& unsent = settings.network.unsent;
    unsent.total = FromEnvironment("CALVIXD_SIM_UNSENT_TOTAL", unsent.total);
    unsent.cap = FromEnvironment("CALVIXD_SIM_UNSENT_CAP", unsent.cap);
    unsent.connection = FromEnvironment("CALVIXD_SIM_UNSENT_CONNECTION", unsent.connection);
    settings.network.sessionSendBuffer =
        FromEnvironment("CALVIXD_SIM_SEND_BUFFER", settings.network.sessionSendBuffer);
    return DaemonMain(settings);
}
