// The disk image the guest tests give qemu's usb-storage, and what its
// sectors hold: every sector differs from every other and every byte from
// its neighbours, so a sector read from the wrong place or shifted shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testdisk {

constexpr uint32_t kDiskBytes = 16u << 20;
constexpr uint32_t kSector = 512;

// The image's byte at offset.
uint8_t patternByte(uint32_t offset);

// Writes the kDiskBytes of the image to path; false when it cannot.
bool writeDiskImage(const std::string& path);

// The image's blocks sectors from lba on.
std::vector<uint8_t> expected(uint32_t lba, uint32_t blocks);

// Lower-case hex of bytes, two digits each, as the guest's od shows them
// with its blanks removed.
std::string hex(const std::vector<uint8_t>& bytes);

}  // namespace testdisk
