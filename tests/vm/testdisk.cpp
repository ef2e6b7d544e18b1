/*
 * Builds the test disk image from a pattern computed from each byte's offset alone, so writing the
 * image and predicting a read use the same function.
 */
#include "tests/vm/testdisk.h"

#include <cstdio>
#include <fstream>

namespace testdisk {

// A sector's first four bytes hold its number, low byte first; the rest mix sector and position,
// e.g. offset 1029 is sector 2, byte 5, giving 2*7 + 5*13 = 79.
uint8_t patternByte(uint32_t offset) {
  const uint32_t sector = offset / kSector, at = offset % kSector;
  if (at < 4) return uint8_t(sector >> (8 * at));
  return uint8_t(sector * 7 + at * 13 + (at >> 8));
}

bool writeDiskImage(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint8_t> chunk(1 << 20);
  // Writes sixteen full 1 MiB chunks, since kDiskBytes is exactly 16 MiB.
  for (uint32_t base = 0; base < kDiskBytes; base += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(base + uint32_t(i));
    out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
  }
  // The stream's failure state persists, so a failed open or any failed write makes this false.
  return bool(out);
}

std::vector<uint8_t> expected(uint32_t lba, uint32_t blocks) {
  std::vector<uint8_t> bytes(size_t(blocks) * kSector);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = patternByte(lba * kSector + uint32_t(i));
  return bytes;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

}  // namespace testdisk
