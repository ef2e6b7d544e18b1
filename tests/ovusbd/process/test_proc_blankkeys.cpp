// Every key the server reads, blanked by a client's custom event (message
// 47) or added empty by one: the real ovusbd, in its own namespaces with a
// link for DNS-SD, goes on serving, and starts again on the configuration
// it saved and does its job: it listens on its default port, answers with
// a name and a host name, and announces itself by DNS-SD.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/mdnsquery.h"
#include "tests/support/nsrun.h"
#include "tests/support/ovclient.h"
#include "tests/support/ovusbdfixture.h"
#include "tests/support/ovusbdproc.h"
#include "tests/support/tlsclient.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using mdnsquery::Record;
using ovusbdproc::kServiceType;
using testwait::waitUntil;

const char kLinkAddress[] = "10.78.0.1";

const tlsclient::TestCertificates& certs() { return tlsclient::sharedTestCertificates(); }

// Every key the server reads (each getter call of ovusbd, with the device
// hooks' plain keys), with a value an administrator might have given it:
// the keys a client blanks. Hooks and scripts hold commands that allow or
// do nothing; lists, ports and names hold working values.
std::vector<std::pair<std::string, std::string>> everyKey() {
    return {
        // TLS (read at start, "SSLUseClientCerts" at every handshake too).
        {"SSLCert", certs().serverPem},
        {"SSLCAFile", certs().caCert},
        {"SSLCRLFile", certs().emptyCrl},
        {"SSLUseClientCerts", "1"},
        {"SSLPort", "7581"},
        // Listening, links and clients.
        {"TCPPort", "7580"},
        {"NetworkInterface", "127.0.0.1"},
        {"PingTimeout", "9"},
        {"PingInterval", "4"},
        {"CompressionLimit", "2048"},
        {"TraceMsgs", "0"},
        {"HideClientInfo", "0"},
        {"RemoteAdmin", "0"},
        {"RemoteAdminPassword", "held"},
        {"ReverseClients", "localhost"},
        {"ReverseClientsPort", "7599"},
        {"SSLReverseClients", "localhost"},
        {"SSLReverseClientsPort", "7599"},
        {"ReverseClientsRetryPeriod", "30"},
        // Names.
        {"ServerName", "Held Name"},
        {"Hostname", "held-host"},
        {"ServerSerial", "fedcba9876543210fedcba9876543210"},
        {"DeviceNicknames", "n,1234,5678,13"},
        {"ClientIdMap", "a,b"},
        // DNS-SD.
        {"UseAVAHI", "1"},
        {"UseAVAHIServiceFile", "1"},
        {"DNSFriendlyName", "Held Box"},
        {"MDNSServiceName", "_ovusb._tcp"},
        // Trovix.
        {"Trovix", "0"},
        {"DisableTrovix", "0"},
        {"TrovixHostname", "localhost"},
        {"TrovixPort", "443"},
        {"TrovixId", "2NEpo7TZRRrLZSi2U"},
        {"TrovixPin", "2g"},
        // The device layer.
        {"AutoAttachToKernel", "1"},
        {"UdevMode", "0"},
        {"ControlTimeout", "3"},
        {"EnableIsoZeroCopy", "0"},
        {"EnableBulkIntZeroCopy", "0"},
        {"MinIsoZeroCopySize", "16384"},
        {"MinBulkIntZeroCopySize", "16384"},
        {"IgnoredDevices", "1/2"},
        {"IgnoredBuses", "9"},
        {"AllowedDevices", "1234/5678"},
        {"ClaimPorts", "0"},
        {"ClaimPort", "17"},
        {"CoalesceCompanionHub", "0"},
        // Scripts and hooks.
        {"onClientConnect", "true"},
        {"onClientDisconnect", "true"},
        {"OnServerRename", "exit 1"},
        {"OnAddReverseClient", "exit 1"},
        {"OnRemoveReverseClient", "exit 1"},
        {"OnDeviceIgnore", "exit 1"},
        {"OnDeviceKick", "exit 1"},
        {"ClientAuthorization", "exit 1"},
        {"ClientDeauthorization", "true"},
        {"onChangeNickname", "exit 0"},
        {"onEnumeration", "true"},
        {"onBind", "true"},
        {"onUnbind", "true"},
        {"onDeviceUnplug", "true"},
        {"onSetConfiguration", "true"},
        {"onReset", "true"},
        {"onPassToKernel", "true"},
        {"onClearHalt", "true"},
        {"onResetEp", "true"},
    };
}

ovclient::Message customEvent(const std::string& text) {
    ovclient::Message m;
    m.type = kMsgCustomEvent;
    m.payload.assign(text.begin(), text.end());
    m.payload.push_back(0);
    return m;
}

class BlankKeysProcess : public ovusbdproc::ServerTest {
protected:
    BlankKeysProcess() : ServerTest("ovusbd-blank") {}
    void SetUp() override {
        ASSERT_FALSE(certs().serverPem.empty());
        ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
        config_ = dir_ + "/config.ini";
    }
    void TearDown() override {
        querier_.reset();
        ServerTest::TearDown();
    }

    // Starts the server on config.ini as it stands, on a link with
    // kLinkAddress (mDNS needs a multicast interface).
    void run() {
        const std::string script =
            ovusbdproc::vethLink(kLinkAddress) + "exec " + OVUSBD_BIN + " -c " + config_ + " -r " + log_;
        std::string error;
        server_ = nsrun::Process::start(ovusbdproc::serverOptions({"/bin/sh", "-c", script}, dir_), &error);
        ASSERT_TRUE(server_) << error;
        ASSERT_TRUE(server_->waitForOut(ovusbdproc::kRunning, 30s)) << report();
    }
    void stop() {
        ASSERT_EQ(server_->kill(SIGTERM), 0);
        auto status = server_->wait(30s);
        ASSERT_TRUE(status.has_value()) << report();
        EXPECT_EQ(*status, nsrun::ExitStatus::exitCode(0)) << report();
    }
    int connect(uint16_t port) {
        return nsrun::inNetworkNamespace(server_->pid(), [port] { return ovclient::connectTcp("127.0.0.1", port, 5000); });
    }
    // A TLS client on port, with the client certificate or without one.
    std::unique_ptr<tlsclient::TlsRelay> tlsClient(uint16_t port, bool withCertificate, ovclient::OvClient* client) {
        int fd = connect(port);
        EXPECT_GE(fd, 0) << report();
        if (fd < 0) return nullptr;
        tlsclient::ClientOptions options;
        options.caCert = certs().caCert;
        if (withCertificate) {
            options.certFile = certs().clientCert;
            options.keyFile = certs().clientKey;
        }
        std::string error;
        auto relay = tlsclient::TlsRelay::start(fd, options, &error);
        EXPECT_TRUE(relay) << error << "\n" << report();
        if (relay) client->adopt(relay->takePlainFd());
        return relay;
    }
    // A client blanks (or adds empty) every key, one custom event each.
    void blankEveryKey(ovclient::OvClient& admin) {
        for (const auto& [key, value] : everyKey()) ASSERT_TRUE(admin.send(customEvent(key + "=")));
        // The receive thread handles one message after another.
        ovclient::Message reply;
        ASSERT_TRUE(admin.request(kMsgType2Request, {}, &reply, kMsgType2Reply)) << report();
    }
    // The client's hello: the server's name and host name are not blank.
    void expectNamed(ovclient::OvClient& client, const std::string& name) {
        ovclient::HelloReply hello;
        ASSERT_TRUE(client.hello("after", "", &hello)) << report();
        EXPECT_EQ(hello.serverName, name);
        EXPECT_FALSE(hello.hostName.empty());
    }
    void expectEveryKeyBlankInTheFile() {
        const std::string saved = "\n" + nsrun::readFile(config_);
        for (const auto& [key, value] : everyKey()) {
            EXPECT_NE(saved.find("\n" + key + "=\n"), std::string::npos) << key << "\n" << saved;
        }
    }
    // The restart on the saved file: plain TCP on 7575 on every address,
    // the default names, and the default DNS-SD announcement.
    void restartAndExpectTheJobDone() {
        run();
        ASSERT_TRUE(waitUntil([&] { return log().find("at TCP port 7575") != std::string::npos; }, 10s)) << report();
        ovclient::OvClient client;
        int fd = connect(7575);
        ASSERT_GE(fd, 0) << report();
        client.adopt(fd);
        expectNamed(client, "USB Hub");
        int other = nsrun::inNetworkNamespace(server_->pid(), [] { return ovclient::connectTcp(kLinkAddress, 7575, 5000); });
        EXPECT_GE(other, 0) << "the server does not listen on every address\n" << report();
        if (other >= 0) close(other);
        const int fd2 = ovusbdproc::openMdnsSocket(server_->pid(), kLinkAddress);
        ASSERT_GE(fd2, 0);
        querier_ = std::make_unique<mdnsquery::Querier>(fd2);
        const std::string instance = std::string("Orvanta USB Sharing.") + kServiceType;
        EXPECT_TRUE(querier_->waitFor(
            [&](const std::vector<Record>& r) {
                const Record* srv = mdnsquery::find(r, instance, mdnsquery::kTypeSrv);
                return srv != nullptr && srv->port == 7575;
            },
            30000, instance, mdnsquery::kTypeSrv))
            << report();
        // Each key read at start-up said it was blank.
        const std::string text = log();
        for (const char* key : {"UseAVAHI", "UseAVAHIServiceFile", "DNSFriendlyName", "MDNSServiceName",
                                "NetworkInterface", "AutoAttachToKernel", "SSLCert", "Hostname", "ServerName"}) {
            EXPECT_NE(text.find(std::string("Warning, property \"") + key + "\" is blank"), std::string::npos)
                << key << "\n" << text;
        }
        EXPECT_EQ(text.find("There was an error registering the dnssd service"), std::string::npos) << text;
        querier_.reset();
        stop();
    }

    std::string config_;
    std::unique_ptr<mdnsquery::Querier> querier_;
};

// The keys held an administrator's values, TLS with client certificates
// among them; a client that holds a certificate blanks them all. The server
// goes on serving, and from the next handshake clients without a
// certificate are served too; after a restart it serves plain TCP.
TEST_F(BlankKeysProcess, EveryKeyBlanked) {
    {
        std::ofstream config(config_);
        for (const auto& [key, value] : everyKey()) config << key << "=" << value << "\n";
    }
    ASSERT_NO_FATAL_FAILURE(run());
    ovclient::OvClient admin;
    auto adminLink = tlsClient(7581, true, &admin);
    ASSERT_TRUE(adminLink);
    expectNamed(admin, "Held Name");
    ASSERT_NO_FATAL_FAILURE(blankEveryKey(admin));

    ovclient::OvClient stranger;
    auto strangerLink = tlsClient(7581, false, &stranger);
    ASSERT_TRUE(strangerLink) << "the blanked SSLUseClientCerts still asks for a certificate";
    expectNamed(stranger, "USB Hub");
    ASSERT_NO_FATAL_FAILURE(stop());
    expectEveryKeyBlankInTheFile();

    restartAndExpectTheJobDone();
}

// No key was there; a client adds every one empty.
TEST_F(BlankKeysProcess, EveryKeyAddedEmpty) {
    std::ofstream(config_).close();
    ASSERT_NO_FATAL_FAILURE(run());
    ovclient::OvClient admin;
    int fd = connect(7575);
    ASSERT_GE(fd, 0) << report();
    admin.adopt(fd);
    ASSERT_NO_FATAL_FAILURE(blankEveryKey(admin));
    ovclient::OvClient next;
    fd = connect(7575);
    ASSERT_GE(fd, 0) << report();
    next.adopt(fd);
    expectNamed(next, "USB Hub");
    ASSERT_NO_FATAL_FAILURE(stop());
    expectEveryKeyBlankInTheFile();

    restartAndExpectTheJobDone();
}

}  // namespace
