// Nicknames from the configuration: "DeviceNicknames" and "ClientIdMap".
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ovusbd/base/config.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/nicknames.h"

namespace {

template <typename T>
std::vector<T> items(LockedList* list) {
  std::vector<T> out;
  forEachInLockedList(
      list, nullptr, [](void* item, void* o) { static_cast<std::vector<T>*>(o)->push_back(*static_cast<T*>(item)); },
      nullptr, &out, 0);
  return out;
}

class StartLists : public testing::Test {
 protected:
  void SetUp() override {
    list_ = createLockedList();
    setLogFile(stdout);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    log_ = testing::internal::GetCapturedStdout();
    setLogFile(nullptr);
    clearLockedList(list_, freeItem);
    destroyLockedList(list_);
  }
  std::string takeLog() {
    std::string log = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return log;
  }
  LockedList* list_ = nullptr;
  std::string log_;
};

TEST_F(StartLists, DeviceNicknames) {
  EXPECT_EQ(parseDeviceNicknames(list_, "Printer,4b8,1a2,112,Scanner,04B8,0x1b,7"), 2);
  auto n = items<DeviceNickname>(list_);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].vendorId, 0x4b8u);
  EXPECT_EQ(n[0].productId, 0x1a2u);
  EXPECT_EQ(n[0].address, 112u);
  EXPECT_STREQ(n[0].nickname, "Printer");
  EXPECT_STREQ(n[0].serial, "");
  EXPECT_EQ(n[1].vendorId, 0x4b8u);
  EXPECT_EQ(n[1].productId, 0x1bu);
  EXPECT_STREQ(n[1].nickname, "Scanner");
}

TEST_F(StartLists, SerialKeyedNicknames) {
  EXPECT_EQ(parseDeviceNicknames(list_, "DriveABC123,0,0,6"), 1);
  auto n = items<DeviceNickname>(list_);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_STREQ(n[0].nickname, "Drive");
  EXPECT_STREQ(n[0].serial, "ABC123");
  EXPECT_EQ(n[0].address, 6u);

  // A first field longer than 63 characters keeps its first 63 as nickname.
  std::string longName(70, 'n');
  clearLockedList(list_, freeItem);
  EXPECT_EQ(parseDeviceNicknames(list_, (longName + "SER,0,0,3").c_str()), 1);
  n = items<DeviceNickname>(list_);
  EXPECT_EQ(std::string(n[0].nickname), std::string(63, 'n'));
  EXPECT_STREQ(n[0].serial, "SER");

  // Nickname and serial together past 63 characters: the serial comes off
  // the whole field, so none of it stays in the nickname.
  std::string name(40, 'n'), serial(30, 's');
  clearLockedList(list_, freeItem);
  EXPECT_EQ(parseDeviceNicknames(list_, (name + serial + ",0,0,30").c_str()), 1);
  n = items<DeviceNickname>(list_);
  EXPECT_EQ(std::string(n[0].nickname), name);
  EXPECT_EQ(std::string(n[0].serial), serial);
}

TEST_F(StartLists, BadNicknameEntriesAreLeftOut) {
  std::string serial(130, 's');
  std::string value = "Short,0,0,9,A" + serial + ",0,0,130,Good,1,2,3,Half,1,2";
  EXPECT_EQ(parseDeviceNicknames(list_, value.c_str()), 1);
  auto n = items<DeviceNickname>(list_);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_STREQ(n[0].nickname, "Good");
  std::string log = takeLog();
  EXPECT_NE(log.find("ignoring nickname \"Short\""), std::string::npos) << log;
  EXPECT_NE(log.find("serial length 130"), std::string::npos) << log;
  EXPECT_NE(log.find("ignoring incomplete entry at the end of DeviceNicknames"), std::string::npos) << log;
}

bool sameEntry(const DeviceNickname& a, const DeviceNickname& b) {
  return a.vendorId == b.vendorId && a.productId == b.productId && a.address == b.address &&
         strcmp(a.serial, b.serial) == 0 && strcmp(a.nickname, b.nickname) == 0;
}

std::string show(const DeviceNickname& n) {
  char numbers[64];
  snprintf(numbers, sizeof numbers, " %x:%x@%u", n.vendorId, n.productId, n.address);
  return "\"" + std::string(n.nickname) + "\" serial \"" + n.serial + "\"" + numbers;
}

NicknameRequest nicknameRequest(uint16_t vendor, uint16_t product, uint32_t address, const std::string& nickname,
                                const std::string& serial) {
  NicknameRequest r{};
  r.vendorId = vendor;
  r.productId = product;
  r.address = address;
  snprintf(r.nickname, sizeof r.nickname, "%s", nickname.c_str());
  snprintf(r.serial, sizeof r.serial, "%s", serial.c_str());
  return r;
}

// What a nickname request stores reads back the same after a restart:
// every request below becomes its entry (makeNicknameEntry, as the
// nickname change does), the list is written (formatDeviceNicknames) and
// read again (parseDeviceNicknames), one entry at a time and all together.
TEST_F(StartLists, WhatIsStoredReadsBackAsGiven) {
  const std::string longNick(63, 'N'), longSerial(127, 'S');
  const std::vector<NicknameRequest> requests = {
      nicknameRequest(0x1234, 0x5678, 13, "plain", ""),
      nicknameRequest(0x0000, 0x3333, 5, "hello", ""),  // vendor id 0, keyed by ids
      nicknameRequest(0x0000, 0x0000, 5, "hello", ""),  // both ids 0, keyed by ids
      nicknameRequest(0x0000, 0x0000, 0, "zero", ""),
      nicknameRequest(0x0000, 0x0000, 10, "ten", ""),
      nicknameRequest(0xffff, 0xffff, 112, "by address", ""),
      nicknameRequest(0x1234, 0x5678, UINT32_MAX, "far", ""),
      nicknameRequest(0x1234, 0x5678, 0, "any address", ""),
      nicknameRequest(0x1234, 0x5678, 13, "Drive", "ABC123"),  // keyed by serial
      nicknameRequest(0x0000, 0x0000, 5, "n", "5"),
      nicknameRequest(0x1234, 0x5678, 13, "a,b 100% %2C %25 $", "S,1%$"),
      nicknameRequest(0x1234, 0x5678, 13, "x$", "{HOME}"),
      nicknameRequest(0x1234, 0x5678, 13, "${HOME} $(id) `id`", "${PATH}"),
      nicknameRequest(0x1234, 0x5678, 13, "a,0000,0000,5", "0000"),
      nicknameRequest(0x1234, 0x5678, 13, longNick, ""),
      nicknameRequest(0x1234, 0x5678, 13, longNick, longSerial),
      nicknameRequest(0x1234, 0x5678, 13, "1", "2"),
      nicknameRequest(0x1234, 0x5678, 13, "nick,", ",serial,"),
  };
  std::vector<DeviceNickname> entries;
  for (const NicknameRequest& r : requests) {
    DeviceNickname entry;
    makeNicknameEntry(&r, &entry);
    entries.push_back(entry);
  }
  // Entries no request makes, but that a hand-written list holds: empty
  // nicknames.
  entries.push_back({0x1234, 0x5678, 7, "", ""});
  entries.push_back({0, 0, 3, "SER", ""});

  auto roundTrip = [&](const std::vector<DeviceNickname>& given) {
    LockedList* written = createLockedList();
    for (const DeviceNickname& e : given) {
      auto* copy = static_cast<DeviceNickname*>(malloc(sizeof e));
      *copy = e;
      appendToLockedList(written, copy);
    }
    char* text = formatDeviceNicknames(written);
    clearLockedList(written, freeItem);
    destroyLockedList(written);
    EXPECT_EQ(parseDeviceNicknames(list_, text), int(given.size())) << text;
    const std::vector<DeviceNickname> back = items<DeviceNickname>(list_);
    clearLockedList(list_, freeItem);
    EXPECT_EQ(back.size(), given.size()) << text;
    for (size_t i = 0; i < back.size() && i < given.size(); i++) {
      EXPECT_TRUE(sameEntry(back[i], given[i])) << "wrote " << show(given[i]) << "\nread " << show(back[i])
                                                << "\nfrom " << text;
    }
    free(text);
  };
  for (const DeviceNickname& e : entries) {
    SCOPED_TRACE(show(e));
    roundTrip({e});
  }
  roundTrip(entries);
}

// The form of a request's entry: by serial (ids 0, the serial's length) when
// it names one, whatever its ids, else by its ids and address.
TEST_F(StartLists, RequestEntryIsInTheFormALoadGives) {
  DeviceNickname e;
  NicknameRequest r = nicknameRequest(0x1234, 0x5678, 13, "Drive", "ABC123");
  makeNicknameEntry(&r, &e);
  EXPECT_TRUE(sameEntry(e, {0, 0, 6, "ABC123", "Drive"})) << show(e);
  r = nicknameRequest(0, 0x3333, 5, "hello", "");
  makeNicknameEntry(&r, &e);
  EXPECT_TRUE(sameEntry(e, {0, 0x3333, 5, "", "hello"})) << show(e);
}

// Lists written before the address mark: ids 0 and 0 with a plain number
// are a serial's length, as they were; a vendor id 0 beside a product id is
// an entry keyed by ids (written so, it was read as a serial).
TEST_F(StartLists, ListsWrittenEarlierReadAsMeant) {
  EXPECT_EQ(parseDeviceNicknames(list_, "hello,0000,3333,5,Drive123,0000,0000,3,x,0000,0000,05"), 3);
  auto n = items<DeviceNickname>(list_);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_TRUE(sameEntry(n[0], {0, 0x3333, 5, "", "hello"})) << show(n[0]);
  EXPECT_TRUE(sameEntry(n[1], {0, 0, 3, "123", "Drive"})) << show(n[1]);
  EXPECT_TRUE(sameEntry(n[2], {0, 0, 5, "", "x"})) << show(n[2]);
}

// A request by ids replaces only entries keyed by ids, never a serial-keyed
// entry whose stored numbers (0, 0, the serial's length) happen to equal
// its ids and address.
TEST_F(StartLists, RequestByIdsLeavesSerialKeyedEntries) {
  const DeviceNickname bySerial{0, 0, 5, "SER12", "drive"}, byIds{0, 0, 5, "", "ids"};
  NicknameRequest r = nicknameRequest(0, 0, 5, "new", "");
  EXPECT_FALSE(matchNicknameRequest(const_cast<DeviceNickname*>(&bySerial), &r));
  EXPECT_TRUE(matchNicknameRequest(const_cast<DeviceNickname*>(&byIds), &r));
  r = nicknameRequest(0, 0, 5, "new", "SER12");
  EXPECT_TRUE(matchNicknameRequest(const_cast<DeviceNickname*>(&bySerial), &r));
  EXPECT_FALSE(matchNicknameRequest(const_cast<DeviceNickname*>(&byIds), &r));
}

// Start-up reads "DeviceNicknames" as written: a client's "$" and "{NAME}"
// stored side by side never become an environment reference.
TEST_F(StartLists, LoadNeverExpandsTheEnvironment) {
  char path[] = "/tmp/ovusbd-nicknames-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "DeviceNicknames=x${NICKNAME_TEST_SECRET},0000,0000,23,h${HOME},1234,5678,1\n";
  setenv("NICKNAME_TEST_SECRET", "leaked", 1);
  ASSERT_TRUE(loadConfig(path, false));
  EXPECT_EQ(loadDeviceNicknames(list_), 2);
  auto n = items<DeviceNickname>(list_);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_TRUE(sameEntry(n[0], {0, 0, 23, "${NICKNAME_TEST_SECRET}", "x"})) << show(n[0]);
  EXPECT_TRUE(sameEntry(n[1], {0x1234, 0x5678, 1, "", "h${HOME}"})) << show(n[1]);
  freeConfigStore();
  unsetenv("NICKNAME_TEST_SECRET");
  unlink(path);
}

TEST_F(StartLists, ClientIdMap) {
  std::string longText(64, 'x');
  std::string value = "alice,Alice," + longText + ",bob,carol,Carol,dave";
  EXPECT_EQ(parseClientIdMap(list_, value.c_str(), "ClientIdMap"), 2);
  auto pairs = items<ClientIdPair>(list_);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_STREQ(pairs[0].clientText, "alice");
  EXPECT_STREQ(pairs[0].replacement, "Alice");
  EXPECT_STREQ(pairs[1].clientText, "carol");
  EXPECT_STREQ(pairs[1].replacement, "Carol");
  std::string log = takeLog();
  EXPECT_NE(log.find("longer than 63 characters"), std::string::npos) << log;
  EXPECT_NE(log.find("LOG_ERR     Invalid format for ClientIdMap"), std::string::npos) << log;
}

TEST_F(StartLists, EmptyValues) {
  EXPECT_EQ(parseDeviceNicknames(list_, nullptr), 0);
  EXPECT_EQ(parseDeviceNicknames(list_, ""), 0);
  EXPECT_EQ(parseClientIdMap(list_, "", "ClientIdMap"), 0);
  EXPECT_EQ(countLockedList(list_), 0u);
}

}  // namespace
