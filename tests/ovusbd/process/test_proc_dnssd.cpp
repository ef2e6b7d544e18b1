// The DNS-SD announcement of the real ovusbd in its own namespaces, on a
// dummy interface of a network namespace the test made, looked up with the
// test's own mDNS querier: the built-in responder, and the service file
// loaded by a real avahi-daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/support/mdnsquery.h"
#include "tests/support/nsrun.h"
#include "tests/support/ovclient.h"
#include "tests/support/ovusbdfixture.h"
#include "tests/support/ovusbdproc.h"

namespace {

using namespace std::chrono_literals;
using mdnsquery::Querier;
using mdnsquery::Record;
using ovusbdproc::kServiceType;

const char kLinkAddress[] = "10.77.0.1";

// True when any record is a PTR whose target is exactly instance + "." + kServiceType and whose
// TTL fits goodbye. With goodbye false, only live records (TTL above 0) count; with goodbye true,
// only TTL-0 goodbyes count. The match is case-sensitive, unlike the strcasecmp lookup further
// down.
bool hasPtr(const std::vector<Record>& records, const std::string& instance, bool goodbye = false) {
    for (const Record& r : records) {
        if (r.type == mdnsquery::kTypePtr && r.target == instance + "." + kServiceType && (r.ttl == 0) == goodbye) {
            return true;
        }
    }
    return false;
}

// Each server here logs to a file of its own name.
class DnssdProcess : public ovusbdproc::ServerTest {
protected:
    DnssdProcess() : ServerTest("ovusbd-dnssd") {}
    // Destroys the querier, and with it the socket it was built on, before the base class tears
    // down the server and its directory.
    void TearDown() override {
        querier_.reset();
        ServerTest::TearDown();
    }

    // Each server gets its own name.ini in dir_. PingTimeout 5 and DNSFriendlyName "Test Box" are
    // passed beside the test's keys, which is why every lookup below is for "Test Box".
    std::string config(const std::string& name, std::map<std::string, std::string> keys) {
        const std::string path = dir_ + "/" + name + ".ini";
        ovusbdproc::writeConfig(path, {{"PingTimeout", "5"}, {"DNSFriendlyName", "Test Box"}}, keys);
        return path;
    }
    // The -r path is the same dir_/name.log that log(name) and report(name) read, so one name ties
    // a server's configuration, log and report together.
    std::string server(const std::string& name, std::map<std::string, std::string> keys) {
        return std::string(OVUSBD_BIN) + " -c " + config(name, keys) + " -r " + dir_ + "/" + name + ".log";
    }

    // Runs script after the link is made: a veth pair, kLinkAddress on d0
    // (mDNS needs a multicast interface; lo is none).
    void start(const std::string& script, std::vector<nsrun::File> files = {}) {
        // avahi-daemon looks its user up even when it keeps root.
        files.push_back({"/etc/passwd", "root:x:0:0::/root:/bin/sh\navahi:x:101:101::/run:/bin/false\n", 0644, 0, 0,
                         nsrun::File::Type::Regular});
        files.push_back({"/etc/group", "root:x:0:\navahi:x:101:\n", 0644, 0, 0, nsrun::File::Type::Regular});
        files.push_back({"/etc/nsswitch.conf", "passwd: files\ngroup: files\n", 0644, 0, 0, nsrun::File::Type::Regular});
        // The shell runs vethLink's commands first, then script. Script brings its own exec, so a
        // test can background other processes before the server.
        nsrun::RunOptions s =
            ovusbdproc::serverOptions({"/bin/sh", "-c", ovusbdproc::vethLink(kLinkAddress) + script}, dir_);
        // These files are appended after serverOptions has built the run, next to whatever it
        // already carries.
        for (auto& f : files) s.files.push_back(f);
        std::string error;
        server_ = nsrun::Process::start(s, &error);
        ASSERT_TRUE(server_) << error;
        // The querier is made only once the server prints kRunning. Its socket is opened in the
        // server's network namespace on kLinkAddress, the multicast-capable link.
        ASSERT_TRUE(server_->waitForOut(ovusbdproc::kRunning, 30s)) << report("main");
        const int fd = ovusbdproc::openMdnsSocket(server_->pid(), kLinkAddress);
        ASSERT_GE(fd, 0) << strerror(errno);
        querier_ = std::make_unique<Querier>(fd);
    }
    std::string log(const std::string& name) const { return nsrun::readFile(dir_ + "/" + name + ".log"); }
    std::string report(const std::string& name) const {
        return ovusbdproc::report(*server_, dir_ + "/" + name + ".log");
    }
    std::string serialOf(uint16_t port) {
        int fd = nsrun::inNetworkNamespace(server_->pid(), [&] { return ovclient::connectTcp("127.0.0.1", port, 5000); });
        if (fd < 0) return "";
        ovclient::OvClient client;
        client.adopt(fd);
        ovclient::HelloReply hello;
        return client.hello("dnssd", "", &hello) ? hello.serverSerial : "";
    }

    std::unique_ptr<Querier> querier_;
};

// PTR, SRV and TXT with the name, type, port and serial; an added address
// is announced; shutdown sends goodbyes.
TEST_F(DnssdProcess, BuiltInResponder) {
    // exec replaces the shell with ovusbd, so the process that kill(SIGTERM) and wait() act on is
    // the server itself, and its exit code is the one checked.
    ASSERT_NO_FATAL_FAILURE(start("exec " + server("main", {{"TCPPort", "7588"}})));
    const std::string serial = serialOf(7588);
    ASSERT_FALSE(serial.empty()) << report("main");
    const std::string instance = std::string("Test Box.") + kServiceType;
    // The predicate needs the PTR, SRV and TXT together within 20000 ms. The srv and txt pointers
    // dereferenced below rely on this ASSERT having passed.
    ASSERT_TRUE(querier_->waitFor(
        [&](const std::vector<Record>& r) {
            return hasPtr(r, "Test Box") && mdnsquery::find(r, instance, mdnsquery::kTypeSrv) &&
                   mdnsquery::find(r, instance, mdnsquery::kTypeTxt);
        },
        20000, kServiceType, mdnsquery::kTypePtr))
        << report("main");
    const Record* srv = mdnsquery::find(querier_->records(), instance, mdnsquery::kTypeSrv);
    EXPECT_EQ(srv->port, 7588);
    const Record* txt = mdnsquery::find(querier_->records(), instance, mdnsquery::kTypeTxt);
    // The TXT record holds exactly one string: the serial the server gave in its hello.
    EXPECT_EQ(txt->txt, std::vector<std::string>{serial});
    // The SRV target is the host name, so the A query below asks for the name the server itself
    // announced.
    const std::string host = srv->target;

    // A new address on the link is announced for the host.
    ASSERT_EQ(nsrun::inNetworkNamespace(server_->pid(), [] { return std::system("ip addr add 10.77.0.9/24 dev d0"); }), 0);
    querier_->clear();
    EXPECT_TRUE(querier_->waitFor(
        [&](const std::vector<Record>& r) {
            for (const Record& a : r) {
                if (a.type == mdnsquery::kTypeA && a.address == "10.77.0.9" && a.ttl > 0) return true;
            }
            return false;
        },
        30000, host, mdnsquery::kTypeA))
        << report("main");
    // The service's PTR is still answered after the address change.
    EXPECT_TRUE(querier_->waitFor([&](const std::vector<Record>& r) { return hasPtr(r, "Test Box"); }, 30000,
                                  kServiceType, mdnsquery::kTypePtr))
        << report("main");

    // Cleared so that the goodbye PTR (TTL 0) must arrive after SIGTERM. waitFor gets no query
    // here, so the goodbye has to be sent unasked.
    querier_->clear();
    ASSERT_EQ(server_->kill(SIGTERM), 0);
    EXPECT_TRUE(querier_->waitFor([&](const std::vector<Record>& r) { return hasPtr(r, "Test Box", true); }, 10000))
        << report("main");
    auto status = server_->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, nsrun::ExitStatus::exitCode(0)) << report("main");
}

// A second server of the same name on the same link is renamed; under TLS
// the name and the type carry the SSL marks.
TEST_F(DnssdProcess, SecondServerOfTheSameNameIsRenamed) {
    // "first" runs in the background and "main" is exec'd. Both run in one namespace on one link,
    // with the same friendly name, on ports 7588 and 7589.
    ASSERT_NO_FATAL_FAILURE(
        start(server("first", {{"TCPPort", "7588"}}) + " & exec " + server("main", {{"TCPPort", "7589"}})));
    EXPECT_TRUE(querier_->waitFor(
        [&](const std::vector<Record>& r) { return hasPtr(r, "Test Box") && hasPtr(r, "Test Box #2"); }, 30000,
        kServiceType, mdnsquery::kTypePtr))
        << report("main") << log("first");
    // A PTR answer need not carry the SRV beside it: each instance is asked
    // for its own, and the newest record of each counts.
    std::map<uint16_t, std::string> byPort;
    for (const std::string name : {"Test Box", "Test Box #2"}) {
        const std::string instance = name + "." + kServiceType;
        // Scans from the end, so the most recent live SRV for the instance wins. Names compare
        // case-insensitively, as DNS names do.
        auto newest = [&](const std::vector<Record>& r) -> const Record* {
            for (auto it = r.rbegin(); it != r.rend(); ++it) {
                if (it->type == mdnsquery::kTypeSrv && it->ttl > 0 && strcasecmp(it->name.c_str(), instance.c_str()) == 0)
                    return &*it;
            }
            return nullptr;
        };
        EXPECT_TRUE(querier_->waitFor([&](const std::vector<Record>& r) { return newest(r) != nullptr; }, 30000,
                                      instance, mdnsquery::kTypeSrv))
            << instance << report("main") << log("first");
        if (const Record* srv = newest(querier_->records())) byPort[srv->port] = instance;
    }
    // Keyed by port, two entries mean the two instance names resolved to the two different ports,
    // so each name belongs to a different server.
    EXPECT_EQ(byPort.size(), 2u);
}

TEST_F(DnssdProcess, AvahiDaemonLoadsTheServiceFile) {
    // The daemon is confined to d0 and IPv4, without D-Bus, and publishes no workstation or HINFO
    // records. What is left to announce is the service file.
    const std::string daemonConfig = "[server]\nuse-ipv6=no\nenable-dbus=no\nallow-interfaces=d0\n"
                                     "[publish]\npublish-workstation=no\npublish-hinfo=no\n";
    // The subshell backgrounds avahi-daemon, with its output in avahi.log, then ovusbd is exec'd.
    // An empty /etc/avahi/services is created for the server to write its file into.
    ASSERT_NO_FATAL_FAILURE(start("(avahi-daemon -f /etc/avahi/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits >" + dir_ +
              "/avahi.log 2>&1 &) && exec " + server("main", {{"TCPPort", "7590"}}),
          {{"/etc/avahi/services", "", 0755, 0, 0, nsrun::File::Type::Directory},
           {"/etc/avahi/avahi-daemon.conf", daemonConfig, 0644, 0, 0, nsrun::File::Type::Regular}}));
    const std::string serial = serialOf(7590);
    const std::string file = nsrun::readFile(server_->hostPath("/etc/avahi/services/ovusbd.service"));
    // The service file, byte for byte: the friendly name, IPv4 only, the type, port 7590 and the
    // hello's serial as the TXT record.
    EXPECT_EQ(file, "<service-group>\n\t<name>Test Box</name>\n\t<service protocol=\"ipv4\">\n"
                    "\t\t<type>_ovusb._tcp</type>\n\t\t<port>7590</port>\n\t\t<txt-record>" +
                        serial + "</txt-record>\n\t</service>\n</service-group>");
    const std::string instance = std::string("Test Box.") + kServiceType;
    EXPECT_TRUE(querier_->waitFor(
        [&](const std::vector<Record>& r) {
            const Record* srv = mdnsquery::find(r, instance, mdnsquery::kTypeSrv);
            const Record* txt = mdnsquery::find(r, instance, mdnsquery::kTypeTxt);
            return hasPtr(r, "Test Box") && srv && srv->port == 7590 && txt &&
                   txt->txt == std::vector<std::string>{serial};
        },
        30000, kServiceType, mdnsquery::kTypePtr))
        << report("main") << nsrun::readFile(dir_ + "/avahi.log");
    // The main log never mentions the built-in responder, so the records found above came through
    // avahi-daemon.
    EXPECT_EQ(log("main").find("built-in mdns server"), std::string::npos);

    ASSERT_EQ(server_->kill(SIGTERM), 0);
    auto status = server_->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, nsrun::ExitStatus::exitCode(0)) << report("main");
    // After a clean SIGTERM exit, the server's service file is gone from the services directory.
    EXPECT_FALSE(std::filesystem::exists(server_->hostPath("/etc/avahi/services/ovusbd.service")));
}

} // namespace
