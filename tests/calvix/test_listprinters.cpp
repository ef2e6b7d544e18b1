// The device list's order: by device id, ascending as unsigned numbers,
// equal ids in the order the daemon sent them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "calvix/listprinters.h"

namespace {

// Builds a device record with only an id and a name; memset zeroes every other byte first, so the
// sort sees no leftover stack values.
API_DEVICE_RECORD Device(uint32_t id, const char* name)
{
    API_DEVICE_RECORD record;
    memset(&record, 0, sizeof(record));
    record.id = id;
    strcpy(record.name, name);
    return record;
}

// The sort must order by id as unsigned numbers, keep equal ids in input order, and return every
// record: 0x80000001 goes after 7, and 5 "x" stays before 5 "y".
TEST(DeviceList, SortedByIdStablyAndWhole)
{
    struct Case {
        const char* what;
        std::vector<API_DEVICE_RECORD> in;
        std::vector<const char*> out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"sorted already", {Device(1, "a"), Device(2, "b"), Device(9, "c")}, {"a", "b", "c"}},
        {"reversed", {Device(3, "c"), Device(2, "b"), Device(1, "a")}, {"a", "b", "c"}},
        {"unsigned", {Device(0x80000001, "high"), Device(7, "low")}, {"low", "high"}},
        {"equal ids keep their order", {Device(5, "x"), Device(1, "a"), Device(5, "y"), Device(1, "b")},
         {"a", "b", "x", "y"}},
        {"cycles of two and three",
         {Device(2, "b"), Device(1, "a"), Device(5, "e"), Device(3, "c"), Device(4, "d")},
         {"a", "b", "c", "d", "e"}},
    };
    // Each case is sorted on its own copy so the table stays unchanged and every case starts from
    // its listed order.
    for (const Case& c : cases) {
        std::vector<API_DEVICE_RECORD> records = c.in;
        // The sort works in place on a pointer and a count; the empty case passes a count of zero.
        SortDeviceRecords(records.data(), records.size());
        // ASSERT stops this case before the loop indexes past the end if records were dropped or
        // added.
        ASSERT_EQ(records.size(), c.out.size()) << c.what;
        // Names are unique within a case, so comparing them shows both the id order and the order
        // among equal ids.
        for (size_t i = 0; i < records.size(); ++i)
            EXPECT_STREQ(records[i].name, c.out[i]) << c.what << " at " << i;
    }
}

} // namespace
