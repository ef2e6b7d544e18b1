// The real ovusbd with "SSLCert" set, in its own namespaces: it serves TLS
// on its TLS port, or ends start-up with 5 when its TLS configuration fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/support/nsrun.h"
#include "tests/support/ovclient.h"
#include "tests/support/ovusbdfixture.h"
#include "tests/support/ovusbdproc.h"
#include "tests/support/tlsclient.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testwait::waitUntil;

using ovusbdproc::kRunning;

// Fixture that runs ovusbd from a config file it writes into dir_; each test calls start() once
// before it touches server_.
class TlsProcess : public ovusbdproc::ServerTest {
protected:
    TlsProcess() : ServerTest("ovusbd-proctls") {}
    void SetUp() override {
        // Aborts the test before the base set-up when the shared certificates have no server PEM
        // path, so no server is started without one.
        ASSERT_FALSE(certs().serverPem.empty());
        ServerTest::SetUp();
    }
    // A failed test's files go too.
    void TearDown() override {
        ServerTest::TearDown();
        // Runs after the base tear-down, so that tear-down still finds the directory's files in
        // place.
        std::filesystem::remove_all(dir_);
    }
    static const tlsclient::TestCertificates& certs() { return tlsclient::sharedTestCertificates(); }

    // Writes PingInterval 1, PingTimeout 5 and UseAVAHI 0 plus the test's own keys to config.ini,
    // then launches OVUSBD_BIN with that config and "-r" log_; a failed launch fails the test with
    // nsrun's error text.
    void start(std::map<std::string, std::string> keys) {
        ovusbdproc::writeConfig(dir_ + "/config.ini", {{"PingInterval", "1"}, {"PingTimeout", "5"}, {"UseAVAHI", "0"}},
                                keys);
        std::string error;
        server_ = nsrun::Process::start(
            ovusbdproc::serverOptions({OVUSBD_BIN, "-c", dir_ + "/config.ini", "-r", log_}, dir_), &error);
        ASSERT_TRUE(server_) << error;
    }
};

TEST_F(TlsProcess, ServesTlsOnItsPortAndNoPlainListener) {
    start({{"SSLCert", certs().serverPem}, {"SSLCAFile", certs().caCert}, {"SSLCRLFile", certs().emptyCrl}});
    ASSERT_TRUE(server_->waitForOut(kRunning, 30s)) << report();
    const std::string text = log();
    EXPECT_NE(text.find("Using SSL Server certificate at " + certs().serverPem), std::string::npos) << text;
    EXPECT_NE(text.find("Using SSL CA at " + certs().caCert), std::string::npos);
    EXPECT_NE(text.find("Using SSL CRL's at " + certs().emptyCrl), std::string::npos);
    // "at TCP SSL port" does not contain "at TCP port", so together these two checks tell the TLS
    // listener apart from a plain one.
    EXPECT_NE(text.find("at TCP SSL port 7574"), std::string::npos);
    EXPECT_EQ(text.find("at TCP port"), std::string::npos);

    // Inside the server's network namespace a connect to the plain port 7575 must fail, with a
    // negative result within its 2-second limit.
    EXPECT_LT(nsrun::inNetworkNamespace(server_->pid(), [] { return ovclient::connectTcp("127.0.0.1", 7575, 2000); }), 0);
    int fd = nsrun::inNetworkNamespace(server_->pid(), [] { return ovclient::connectTcp("127.0.0.1", 7574, 5000); });
    ASSERT_GE(fd, 0) << report();
    tlsclient::ClientOptions options;
    options.caCert = certs().caCert;
    std::string error;
    // The relay does the TLS handshake on fd, checking the server against the test CA, and hands
    // out a plain descriptor, so the hello below travels through TLS.
    auto relay = tlsclient::TlsRelay::start(fd, options, &error);
    ASSERT_TRUE(relay) << error << "\n" << report();
    ovclient::OvClient client;
    client.adopt(relay->takePlainFd());
    ovclient::HelloReply hello;
    ASSERT_TRUE(client.hello("tls process", "", &hello)) << report();

    // SIGTERM must end the server with exit code 0 within 30 seconds, and the relay then sees its
    // connection end within 5 seconds.
    ASSERT_EQ(server_->kill(SIGTERM), 0);
    auto status = server_->wait(30s);
    ASSERT_TRUE(status.has_value()) << report();
    EXPECT_EQ(*status, nsrun::ExitStatus::exitCode(0)) << report();
    EXPECT_TRUE(waitUntil([&] { return relay->ended(); }, 5s));
}

TEST_F(TlsProcess, TlsConfigurationFailureEndsStartUpWith5) {
    // The certificate path names a file that is never created in dir_, so start-up must stop with
    // exit code 5 and without printing kRunning.
    start({{"SSLCert", dir_ + "/missing.pem"}});
    auto status = server_->wait(30s);
    ASSERT_TRUE(status.has_value()) << report();
    EXPECT_EQ(*status, nsrun::ExitStatus::exitCode(5)) << report();
    const std::string text = log();
    EXPECT_NE(text.find("loading SSL Certificate file " + dir_ + "/missing.pem, "), std::string::npos) << text;
    EXPECT_NE(text.find("Error starting server"), std::string::npos) << text;
    EXPECT_EQ(server_->out().find(kRunning), std::string::npos);
}

} // namespace
