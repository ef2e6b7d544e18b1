// calvixd_sim's network side as a peer meets it: the IP filters of the
// configuration file hold for the callback connections the daemon dials,
// and its log lines say what it really does.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/calvixd/controlclient.h"
#include "tests/support/calvixwire.h"
#include "tests/support/controlwire_golden.h"
#include "tests/support/ravelsimdaemon.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using calvixwire::Connection;

namespace {

// Generous: the daemon may run under the sanitizers on a loaded machine.
constexpr auto GUARD = 30s;

// A listening IPv4 socket on host:port; -1 when it cannot be made.
int ListenOn(const char* host, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The next connection the daemon dials to the listener, its handshake
// answered; the daemon's request byte, -1 when none came.
int AnswerDial(int listener, Connection* c)
{
    pollfd wait = {listener, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(GUARD).count())) != 1)
        return -1;
    c->adopt(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    c->setTimeoutMs(static_cast<int>(std::chrono::milliseconds(GUARD).count()));
    uint8_t request = 0;
    return c->answerHandshake(0x07, &request) ? request : -1;
}

} // namespace

// The filters of /etc/calvixd.conf, as a restart finds them, hold for the
// callback connection the daemon dials to a denied host: it gets no session
// (so no device list and no session to ask for a dial-back from), and its
// own connections are refused as before.
TEST(NetworkProcess, FiltersFromTheFileHoldForACallbackToADeniedHost)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const char* config =
        "[Local USB server section]\ntcpport=32032\nstartup=autosharing\n"
        "[Callback connection to USB client section]\nusbserver=[tcp][callback][auto]:127.0.0.9:40000:5;\n"
        "[IP filters section]\nipfiltersmode=deny\nipfiltersrule=127.0.0.9;\n";
    ravelsim::SimDaemon run;
    std::string error;
    ASSERT_TRUE(run.Start(CALVIXD_SIM_BIN, config, &error)) << error;
    ASSERT_EQ(run.Driver("plug 1-1 serial=SN0001"), "ok");
    ASSERT_TRUE(run.WaitForLog("USB device auto-shared (ACME Mouse; VID 1234; PID 5678; Serial SN0001; Port 1-1).\n"))
        << run.Log();

    int listener = -1;
    ASSERT_TRUE(run.InNetwork([&] { listener = ListenOn("127.0.0.9", 40000); }));
    ASSERT_GE(listener, 0);
    // The first dial may have come before the listener; the entry is
    // dialled again until one is answered.
    Connection dialled;
    ASSERT_EQ(AnswerDial(listener, &dialled), 'F') << run.Log();
    std::vector<uint8_t> serverId;
    uint32_t sessionId = 0;
    EXPECT_FALSE(dialled.readGreetingStart(&serverId, &sessionId)) << "a session was served to a denied host";
    EXPECT_TRUE(run.WaitForLog("Client connected from 127.0.0.9:40000, but was rejected by IP filters.\n", GUARD))
        << run.Log();

    // The denied host's own connections are refused at the handshake.
    std::vector<uint8_t> answer;
    ASSERT_TRUE(run.InNetwork([&] {
        Connection client;
        if (client.connectTcp("127.0.0.1", 32032, "127.0.0.9"))
            answer = client.receive(1);
    }));
    EXPECT_EQ(answer, std::vector<uint8_t>{0x11});
    close(listener);
    ASSERT_TRUE(run.Stop()) << run.Log();
}

// An IPv4 listen address of 255.255.255.255 switches the IPv4 listener off:
// nothing listens on the port, the log does not say that it does but says
// why it does not, at start and when the address is set again.
TEST(NetworkProcess, AllOnesInterfaceStartsNoListenerAndSaysWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ravelsim::SimDaemon run;
    std::string error;
    ASSERT_TRUE(run.Start(CALVIXD_SIM_BIN, "[Local USB server section]\ntcpport=32032\ninterface=255.255.255.255\n",
                          &error))
        << error;
    ASSERT_TRUE(run.WaitForLog("RDP channel started\n", GUARD)) << run.Log();
    EXPECT_EQ(run.Log().find("TCPv4 server started"), std::string::npos) << run.Log();
    EXPECT_EQ(run.Log().find("Can not start TCP server"), std::string::npos) << run.Log();
    const std::string line = "TCPv4 server not started, network interface 255.255.255.255 switches it off\n";
    EXPECT_NE(run.Log().find(line), std::string::npos) << run.Log();
    bool connected = true;
    ASSERT_TRUE(run.InNetwork([&] {
        Connection client;
        connected = client.connectTcp("127.0.0.1", 32032);
    }));
    EXPECT_FALSE(connected);

    // Set to a listening address and back through the control socket.
    auto setInterface = [&](const controlgolden::Bytes& address) {
        using namespace controlgolden;
        Bytes reply;
        run.InNetwork([&] {
            int fd = controlclient::Connect("calvixd.pipe");
            if (fd < 0)
                return;
            controlclient::Send(fd, Cat({controlclient::Hello(), U32(SET_LISTEN_ADDRESS), address}));
            reply = controlclient::ReadToEnd(fd);
            close(fd);
        });
        return reply;
    };
    const controlgolden::Bytes ok = controlgolden::Cat({controlgolden::U32(0), controlgolden::Ok()});
    ASSERT_EQ(setInterface(controlgolden::V4(127, 0, 0, 1)), ok);
    ASSERT_TRUE(run.WaitForLog("IPv4 network interface changed to 127.0.0.1\n", GUARD)) << run.Log();
    ASSERT_TRUE(run.InNetwork([&] {
        Connection client;
        connected = client.connectTcp("127.0.0.1", 32032);
    }));
    EXPECT_TRUE(connected);
    ASSERT_EQ(setInterface(controlgolden::V4(255, 255, 255, 255)), ok);
    EXPECT_TRUE(testwait::waitUntil(
        [&] {
            std::string log = run.Log();
            return log.find(line) != log.rfind(line);
        },
        GUARD))
        << run.Log();
    ASSERT_TRUE(run.Stop()) << run.Log();
}
