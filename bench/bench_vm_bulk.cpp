// Bulk throughput of a usb-storage disk in the qemu guest, all rows in one
// boot on the same disk:
//   (a) usbfs    READ(10) over bulk-only transport straight through usbfs by
//                ovprobe in the guest (baseline)
//   (b) loopback the same through ovusbd by the ovclient tool in the guest
//   (c) host     the same through ovusbd from the host over qemu's forwarded
//                port
//   (b') (c')    (b) and (c) with "EnableBulkIntZeroCopy"=1 (ovusbd started
//                again with it for them)
//   (d) kernel   the guest's own usb-storage: the block device read with
//                O_DIRECT (the disk handed to usb-storage for the row and
//                taken from it after)
//   (e) USB/IP   Debian's usbipd in the guest, the disk bound to usbip-host
//                and attached through vhci-hcd over loopback, its block
//                device read as in (d)
//   (f) TCP      plain TCP through the same forwarded port from the host
//                (ovusbd stopped meanwhile): ovprobe in the guest streams as
//                many bytes as a run reads, in writes of the read size, to
//                the host: what the forward itself carries, (c)'s ceiling
// with 1 MiB and 4 KiB reads, once with the drive throttled to about a USB
// 2.0 stick's 35 MB/s and once unthrottled. The rows are interleaved run by
// run; each figure is the median of the runs (OVUSB_BENCH_RUNS, 5 by
// default) with the lowest and highest beside it. Every run checks the
// FNV-1a of the disk's first MiB as read against the image's. The (b) rows
// also count the context switches of the server's threads (each voluntary
// one is a sleep, so a wake-up) and of the client per bulk transfer. Run by
// hand as root (it boots the guest twice and takes minutes):
//   build/bench/bench_vm_bulk [MIB [MIB4K]]  (default 64 MiB per run; MIB4K
//                                            for the 4 KiB reads, else MIB)
// With OVUSB_BENCH_PROFILE=1 the unthrottled boot ends with a system-wide
// perf profile (software clock) of loopback reads, 4 KiB and 1 MiB.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bulkonly.h"
#include "tests/support/ovclient.h"
#include "tests/vm/guest.h"

namespace {

constexpr uint32_t kDisk = 23;  // usb-storage on port 3: 2-3
constexpr uint32_t kDiskMiB = 64;
uint32_t runMiB = 64;
uint32_t smallReadMiB = 64;  // per run of the 4 KiB reads (second argument; else runMiB)
int runs = 5;

uint32_t mibFor(uint32_t chunk) { return chunk == 4096 ? smallReadMiB : runMiB; }

// The runs of one figure: their median and range.
struct Figure {
  std::vector<double> values;
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double low() const { return values.empty() ? -1 : *std::min_element(values.begin(), values.end()); }
  double high() const { return values.empty() ? -1 : *std::max_element(values.begin(), values.end()); }
  std::string text() const {
    char out[64];
    snprintf(out, sizeof out, "%.2f (%.2f-%.2f)", median(), low(), high());
    return out;
  }
};

// The number after key in the output, or -1.
double figure(const std::string& output, const std::string& key) {
  size_t at = output.find(key);
  return at == std::string::npos ? -1 : atof(output.c_str() + at + key.size());
}

// The hex word after key in the output, or "".
std::string word(const std::string& output, const std::string& key) {
  size_t at = output.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = output.find_first_of(" \n", at);
  return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

double hostLoad() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// Incompressible, so that no row gains from LZ4, and the same every time.
bool writeImage(const std::string& path, uint64_t* checksum) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (uint32_t mib = 0; mib < kDiskMiB; ++mib) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      memcpy(chunk.data() + i, &state, 8);
    }
    if (mib == 0) {
      chunk[510] = 0;  // no partition table signature for the guest's kernel to find
      *checksum = bulkonly::fnv1a(bulkonly::kFnvStart, chunk.data(), bulkonly::kChecksumBytes);
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
  }
  return bool(out);
}

double hostRead(vmguest::Guest& guest, uint32_t chunk, std::string* sum, std::string* why) {
  ovclient::OvClient client;
  ovclient::BindResult bound;
  if (!client.connectTo("127.0.0.1", guest.port(), 10000) || !client.bind(kDisk, &bound, 60000) ||
      bound.result != 1) {
    *why = "no binding from the host";
    return -1;
  }
  bulkonly::Session disk(ovclient::bulkPipes(client, kDisk, 0x81, 0x02, 120000));
  double rate = -1;
  uint64_t checksum = 0;
  if (!disk.readThroughput(mibFor(chunk), chunk, &rate, &checksum)) *why = disk.error();
  *sum = hex(checksum);
  ovclient::Message notice;
  if (!client.unbind(kDisk) || !client.waitFor(kMsgDeviceUnbound, &notice, 30000)) {
    *why = "no unbind notice";
    return -1;
  }
  return rate;
}

// (f): the guest's ovprobe streams as many MiB as a run of reads of that
// size, in writes of chunk bytes, through the forwarded port to the host;
// MB/s from the request to the last byte, or -1.
double hostTcp(vmguest::Guest& guest, uint32_t chunk, std::string* why) {
  const size_t from = guest.console().size();
  const int id = guest.start("ovprobe tcpserve 7575");
  if (!guest.waitConsole("@@listening", from, 30000)) {
    *why = "ovprobe tcpserve did not listen";
    return -1;
  }
  const int fd = ovclient::connectTcp("127.0.0.1", guest.port(), 10000);
  if (fd < 0) {
    *why = "no connection through the forwarded port";
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> buffer(1 << 20);
  const uint64_t total = uint64_t(mibFor(chunk)) << 20;
  const uint32_t ask[2] = {chunk, uint32_t(total)};
  const auto start = std::chrono::steady_clock::now();
  bool ok = write(fd, ask, sizeof ask) == ssize_t(sizeof ask);
  for (uint64_t got = 0; ok && got < total;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    ok = n > 0;
    got += ok ? uint64_t(n) : 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  std::string output;
  if (guest.finish(id, &output, 60000) != 0 || !ok) {
    *why = "plain TCP run failed: " + output;
    return -1;
  }
  return double(total) / seconds / 1e6;
}

// Stops ovusbd in the guest (SIGTERM, then waits for its end) and starts it
// again with the configuration lines; its pid, or "" with *why set.
std::string restartServer(vmguest::Guest& guest, const std::string& config, std::string* why) {
  std::string output;
  if (guest.run("kill $(pidof ovusbd) 2>/dev/null; for i in $(seq 300); do pidof ovusbd >/dev/null || exit 0; "
                "sleep 0.1; done; exit 1",
                &output, 60000) != 0) {
    *why = "ovusbd did not stop: " + output;
    return "";
  }
  if (config.empty()) return "stopped";
  if (!vmguest::startServer(guest, config, why)) return "";
  if (guest.run("pidof ovusbd", &output) != 0) {
    *why = "no ovusbd: " + output;
    return "";
  }
  return std::to_string(atoi(output.c_str()));
}

// Shell in the guest: waits (30 s at most) until the glob names an existing
// path and sets $found to it.
std::string waitFor(const std::string& glob, const std::string& what) {
  return "found=; for i in $(seq 300); do for p in " + glob +
         "; do [ -e \"$p\" ] && found=$p; done; [ -n \"$found\" ] && break; sleep 0.1; done; "
         "[ -n \"$found\" ] || { echo \"@@error no " + what + "\"; ls /sys/bus/usb/devices; "
         "cat /tmp/usbip.log 2>/dev/null; dmesg | tail -n 30; exit 1; }; ";
}

// (d): the disk's interface handed to usb-storage (automatic probing is off
// while ovusbd runs), its block device read, the interface taken back.
std::string kernelRow(const std::string& args) {
  return "echo 2-3:1.0 >/sys/bus/usb/drivers_probe; " +
         waitFor("/sys/bus/usb/devices/2-3:1.0/host*/target*/*/block/*", "block device from usb-storage") +
         "ovprobe readblock /dev/${found##*/}" + args + "; rc=$?; "
         "echo 2-3:1.0 >/sys/bus/usb/drivers/usb-storage/unbind; exit $rc";
}

// Taking the disk from the generic driver, as binding it to usbip-host
// does, revokes every usbfs descriptor of it, ovusbd's too; ovusbd opens
// the node again at its next bind. usbip's unbind hands the disk back to
// the generic driver (usbip-host's rebind), which configures it; the shell
// binds it there itself should the disk still be without a driver, and
// waits for its interface.
std::string backToGenericDriver() {
  return "d=$(readlink /sys/bus/usb/devices/2-3/driver); [ \"${d##*/}\" = usb ] || "
         "echo 2-3 >/sys/bus/usb/drivers/usb/bind; " +
         waitFor("/sys/bus/usb/devices/2-3:1.0", "interface back with the generic driver");
}

// (e): the disk bound to usbip-host and attached through vhci-hcd over
// loopback; the attached device and its interface probed by hand, as
// automatic probing is off; its block device read; then detached, and the
// disk given back to the generic driver once usbip-host has it available
// (status 1) again.
std::string usbipRow(const std::string& args) {
  return "usbip bind -b 2-3 >/tmp/usbip.log 2>&1 || { cat /tmp/usbip.log; exit 1; }; "
         "if usbip attach -r 127.0.0.1 -b 2-3 >>/tmp/usbip.log 2>&1; then "
         "  (" +
         waitFor("/sys/devices/platform/vhci_hcd.0/usb*/[0-9]*-[0-9]", "device on vhci-hcd") +
         "   n=${found##*/}; " +
         // The attached device may still be settling: the probe is asked
         // again until its interface is there.
         "   for i in $(seq 300); do echo $n >/sys/bus/usb/drivers_probe 2>/dev/null; "
         "     [ -e /sys/bus/usb/devices/$n:1.0 ] && break; sleep 0.1; done; " +
         waitFor("/sys/bus/usb/devices/$n:1.0", "interface on vhci-hcd") +
         "   echo $n:1.0 >/sys/bus/usb/drivers_probe; " +
         waitFor("/sys/bus/usb/devices/$n:1.0/host*/target*/*/block/*", "block device over USB/IP") +
         "   ovprobe readblock /dev/${found##*/}" + args +
         "  ); rc=$?; "
         "  usbip detach -p $(usbip port 2>/dev/null | sed -n 's/^Port \\([0-9]*\\):.*/\\1/p' | head -n 1) "
         "    >>/tmp/usbip.log 2>&1; "
         "else cat /tmp/usbip.log; rc=1; fi; "
         "for i in $(seq 300); do [ \"$(cat /sys/bus/usb/devices/2-3/usbip_status 2>/dev/null)\" = 1 ] && break; "
         "sleep 0.1; done; "
         "usbip unbind -b 2-3 >>/tmp/usbip.log 2>&1 || { cat /tmp/usbip.log; rc=1; }; " + backToGenericDriver() +
         "exit $rc";
}

struct Row {
  std::string name;
  Figure a, b, c, bz, cz, d, e, f;
  Figure serverWakeups, clientWakeups;  // voluntary switches per transfer, row (b)
  double loadLow = 1e9, loadHigh = -1;
};
std::vector<Row> allRows;
int badSums = 0;
std::vector<std::string> badSumNotes;

void checkSum(const std::string& row, const std::string& got, const std::string& expected) {
  if (got == expected) return;
  ++badSums;
  badSumNotes.push_back(row + ": " + (got.empty() ? "no checksum" : got) + ", the image has " + expected);
  ADD_FAILURE() << row << " read the wrong bytes: checksum " << got << ", the image's " << expected;
}

void printTable(const std::vector<Row>& rows) {
  printf("| read size | (a) usbfs | (b) ovusbd in guest | (b') zero copy | (c) ovusbd from host | (c') zero copy "
         "| (d) usb-storage | (e) USB/IP | (f) TCP through the forward | (b)/(a) | (b)/(e) | (c)/(f) | (c')/(f) "
         "| wake-ups per transfer: server, client (b) | host load |\n");
  printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f, %.2f | %.1f-%.1f |\n",
           r.name.c_str(), r.a.text().c_str(), r.b.text().c_str(), r.bz.text().c_str(), r.c.text().c_str(),
           r.cz.text().c_str(), r.d.text().c_str(), r.e.text().c_str(), r.f.text().c_str(),
           r.b.median() / r.a.median(), r.b.median() / r.e.median(), r.c.median() / r.f.median(),
           r.cz.median() / r.f.median(), r.serverWakeups.median(), r.clientWakeups.median(), r.loadLow, r.loadHigh);
  }
}

void printGoals(const std::vector<Row>& rows) {
  auto find = [&](const std::string& name) -> const Row* {
    for (const Row& r : rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  auto goal = [](const std::string& text, double value, double least) {
    printf("- %s at least %.2f: %s (%.3f)\n", text.c_str(), least, value >= least ? "met" : "NOT met", value);
  };
  printf("\nGoals (medians, same boot, same disk); the zero-copy rows (b') and (c') are held to the same:\n");
  for (const char* boot : {"throttled", "unthrottled"}) {
    for (const char* size : {"1 MiB", "4 KiB"}) {
      const std::string name = std::string(boot) + " " + size;
      const Row* r = find(name);
      if (r == nullptr) continue;
      const double a = r->a.median(), e = r->e.median(), f = r->f.median();
      goal(name + ": (b)/(e)", r->b.median() / e, 1.0);
      goal(name + ": (b')/(e)", r->bz.median() / e, 1.0);
      // With 1 MiB reads (c) is judged against what carries it: the forward
      // (f), or the drive (a) where that is slower. A 4 KiB read waits for
      // three round trips through the forward, which (f) does not.
      if (std::string(size) == "1 MiB") {
        const double ceiling = std::min(a, f);
        goal(name + ": (c)/min((a), (f))", r->c.median() / ceiling, 0.9);
        goal(name + ": (c')/min((a), (f))", r->cz.median() / ceiling, 0.9);
      } else {
        printf("- %s: (c)/(f) %.2f, (c')/(f) %.2f (no goal: round trips)\n", name.c_str(), r->c.median() / f,
               r->cz.median() / f);
      }
    }
  }
  const struct {
    const char* row;
    double least;
  } usbfsGoals[] = {{"throttled 1 MiB", 0.9}, {"throttled 4 KiB", 0.5}, {"unthrottled 1 MiB", 0.6}};
  for (const auto& g : usbfsGoals) {
    if (const Row* r = find(g.row)) {
      goal(std::string(g.row) + ": (b)/(a)", r->b.median() / r->a.median(), g.least);
      goal(std::string(g.row) + ": (b')/(a)", r->bz.median() / r->a.median(), g.least);
    }
  }
  if (badSums == 0) {
    printf("Every run of every row read the disk's first MiB as the image holds it.\n");
  } else {
    for (const std::string& note : badSumNotes) printf("WRONG BYTES %s\n", note.c_str());
  }
}

std::string usbipDirectory() {
  FILE* pipe = popen("bash '" OVUSB_VM_SCRIPT "' usbip", "r");
  if (pipe == nullptr) return "";
  char line[4096] = "";
  if (fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  int status = pclose(pipe);
  std::string dir = line;
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return status == 0 ? dir : "";
}

void measure(bool throttled) {
  const std::string usbip = usbipDirectory();
  ASSERT_FALSE(usbip.empty()) << "guest.sh usbip failed (Debian's usbip package is the baseline of row (e))";
  vmguest::Guest guest;
  const std::string image = guest.runDir() + "/disk.img";
  uint64_t imageSum = 0;
  ASSERT_TRUE(writeImage(image, &imageSum));
  const std::string expected = hex(imageSum);
  std::string drive = "if=none,id=disk,format=raw,file=" + image;
  if (throttled) drive += ",throttling.bps-read=35000000";
  const char* profileSwitch = getenv("OVUSB_BENCH_PROFILE");
  const bool profile = !throttled && profileSwitch && strcmp(profileSwitch, "1") == 0;
  std::vector<vmguest::GuestFile> files = {{OVUSB_VM_SERVER, "/usr/sbin/ovusbd"},
                                           {OVUSB_VM_PROBE, "/usr/bin/ovprobe"},
                                           {OVUSB_VM_CLIENT, "/usr/bin/ovclient"},
                                           {usbip + "/usr/sbin/usbip", "/usr/sbin/usbip"},
                                           {usbip + "/usr/sbin/usbipd", "/usr/sbin/usbipd"},
                                           {usbip + "/usr/lib/x86_64-linux-gnu/libwrap.so.0",
                                            "/lib/x86_64-linux-gnu/libwrap.so.0"}};
  if (profile) files.push_back({"/usr/bin/perf", "/usr/bin/perf"});
  // Loaded at boot, before ovusbd turns automatic probing off, so that
  // vhci-hcd's root hubs get their hub driver.
  setenv("OVUSB_VM_MODULES", "usbip-core usbip-host vhci-hcd", 1);
  const bool booted =
      guest.boot(files,
                 {"-device", "qemu-xhci,id=xhci,addr=0x14,p2=15,p3=15", "-drive", drive, "-device",
                  "usb-storage,bus=xhci.0,port=3,drive=disk,id=storage"},
                 6 * 3600);
  unsetenv("OVUSB_VM_MODULES");
  ASSERT_TRUE(booted) << guest.error();
  std::string why, output;
  // Automatic probing off: between runs the disk stays free of usb-storage.
  const std::string plainConfig = "AutoAttachToKernel=0\n";
  const std::string zeroCopyConfig = "AutoAttachToKernel=0\nEnableBulkIntZeroCopy=1\n";
  ASSERT_TRUE(vmguest::startServer(guest, plainConfig, &why)) << why;
  ASSERT_EQ(guest.run("echo 0 >/sys/module/usb_storage/parameters/delay_use; usbipd -D && "
                      "for i in $(seq 300); do netstat -ltn | grep -q ':3240 ' && exit 0; sleep 0.1; done; exit 1",
                      &output, 60000),
            0)
      << output;
  ASSERT_EQ(guest.run("pidof ovusbd", &output), 0) << output;
  std::string serverPid = std::to_string(atoi(output.c_str()));
  std::vector<Row> rows;
  for (uint32_t chunk : {1u << 20, 4096u}) {
    Row row;
    row.name = std::string(throttled ? "throttled " : "unthrottled ") + (chunk == 4096 ? "4 KiB" : "1 MiB");
    const std::string mibChunk = " " + std::to_string(mibFor(chunk)) + " " + std::to_string(chunk);
    const std::string args = " 0x81 0x02" + mibChunk;
    auto noteLoad = [&row] {
      const double load = hostLoad();
      row.loadLow = std::min(row.loadLow, load);
      row.loadHigh = std::max(row.loadHigh, load);
      return load;
    };
    // Rows (b) and (c) with the server as it runs: its pid for the wake-ups.
    auto throughServer = [&](const std::string& name, Figure* b, Figure* c, bool wakeups) {
      ASSERT_EQ(guest.run("ovclient 127.0.0.1 7575 readdisk 23" + args + " " + serverPid, &output, 3600000), 0)
          << output << vmguest::serverLog(guest);
      b->values.push_back(figure(output, "MB/s="));
      checkSum(row.name + " " + name + " (b)", word(output, "sum="), expected);
      if (wakeups) {
        const double transfers = figure(output, "transfers=");
        row.serverWakeups.values.push_back(figure(output, "servervoluntary=") / transfers);
        row.clientWakeups.values.push_back(figure(output, "clientvoluntary=") / transfers);
      }
      std::string sum;
      double rate = hostRead(guest, chunk, &sum, &why);
      ASSERT_GT(rate, 0) << why << vmguest::serverLog(guest);
      c->values.push_back(rate);
      checkSum(row.name + " " + name + " (c)", sum, expected);
    };
    for (int run = 0; run < runs; ++run) {
      const double load = noteLoad();
      ASSERT_EQ(guest.run("ovprobe readdisk 2-3" + args, &output, 3600000), 0) << output;
      row.a.values.push_back(figure(output, "@@rate "));
      checkSum(row.name + " (a)", word(output, "@@sum "), expected);
      ASSERT_NO_FATAL_FAILURE(throughServer("plain", &row.b, &row.c, true));
      ASSERT_EQ(guest.run(kernelRow(mibChunk), &output, 3600000), 0) << output << guest.diagnostics();
      row.d.values.push_back(figure(output, "@@rate "));
      checkSum(row.name + " (d)", word(output, "@@sum "), expected);
      ASSERT_EQ(guest.run(usbipRow(mibChunk), &output, 3600000), 0) << output << guest.diagnostics();
      row.e.values.push_back(figure(output, "@@rate "));
      checkSum(row.name + " (e)", word(output, "@@sum "), expected);
      // (f) while ovusbd is stopped, then (b') and (c') with zero copy.
      ASSERT_EQ(restartServer(guest, "", &why), "stopped") << why;
      const double tcp = hostTcp(guest, chunk, &why);
      ASSERT_GT(tcp, 0) << why << guest.diagnostics();
      row.f.values.push_back(tcp);
      serverPid = restartServer(guest, zeroCopyConfig, &why);
      ASSERT_FALSE(serverPid.empty()) << why;
      ASSERT_NO_FATAL_FAILURE(throughServer("zero copy", &row.bz, &row.cz, false));
      serverPid = restartServer(guest, plainConfig, &why);
      ASSERT_FALSE(serverPid.empty()) << why;
      fprintf(stderr,
              "  %s run %d: a %.2f b %.2f b' %.2f c %.2f c' %.2f d %.2f e %.2f f %.2f MB/s, server %.2f client %.2f "
              "wake-ups/transfer, load %.1f\n",
              row.name.c_str(), run + 1, row.a.values.back(), row.b.values.back(), row.bz.values.back(),
              row.c.values.back(), row.cz.values.back(), row.d.values.back(), row.e.values.back(),
              row.f.values.back(), row.serverWakeups.values.back(), row.clientWakeups.values.back(), load);
    }
    noteLoad();
    rows.push_back(row);
    allRows.push_back(row);
  }
  printf("\n%s drive, %u MiB per run (%u MiB with 4 KiB reads), median (lowest-highest) of %d runs (MB/s)\n",
         throttled ? "Throttled (35 MB/s)" : "Unthrottled", runMiB, smallReadMiB, runs);
  printTable(rows);
  fflush(stdout);
  if (!profile) return;
  for (uint32_t chunk : {4096u, 1u << 20}) {
    const std::string mib = chunk == 4096 ? "2" : "32";
    guest.run("echo -1 >/proc/sys/kernel/perf_event_paranoid; echo 0 >/proc/sys/kernel/kptr_restrict; "
              "perf record -q -e cpu-clock -F 499 -a -g -o /tmp/perf.data -- ovclient 127.0.0.1 7575 readdisk 23 0x81 "
              "0x02 " + mib + " " + std::to_string(chunk) + " && "
              "perf report -i /tmp/perf.data --stdio --no-children --sort comm,dso,sym -g none --percent-limit 1.5 "
              "2>/dev/null | grep -v '^$' | grep -v '^#' | head -n 30; "
              "perf report -i /tmp/perf.data --stdio --no-children --comm ovusbd --sort sym "
              "-g caller,0.5,callee,function,percent --percent-limit 4 2>/dev/null | grep -v '^$' | grep -v '^#' | "
              "head -n 120",
              &output, 3600000);
    printf("\nProfile of loopback reads of %u bytes (whole guest, cpu-clock):\n%s\n", chunk, output.c_str());
  }
  fflush(stdout);
}

TEST(VmBulkThroughput, Throttled) { measure(true); }
TEST(VmBulkThroughput, Unthrottled) { measure(false); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) runMiB = uint32_t(atoi(argv[1]));
  if (runMiB == 0) runMiB = 64;
  smallReadMiB = argc > 2 && atoi(argv[2]) > 0 ? uint32_t(atoi(argv[2])) : runMiB;
  if (const char* count = getenv("OVUSB_BENCH_RUNS")) runs = atoi(count) > 0 ? atoi(count) : runs;
  const int result = RUN_ALL_TESTS();
  if (!allRows.empty()) {
    printf("\nAll rows, %u MiB per run (%u MiB with 4 KiB reads), median (lowest-highest) of %d runs (MB/s); "
           "wake-ups are voluntary context switches per bulk transfer of row (b); host load is /proc/loadavg's "
           "1-minute figure over the runs\n",
           runMiB, smallReadMiB, runs);
    printTable(allRows);
    printGoals(allRows);
  }
  return result;
}
