// MPEG-4 boxes as the in-place finish (plain_file.h) reads and writes them: big-endian fields,
// a box's header, the boxes inside a box, and a writer that appends fields and boxes. Internal to
// the platform layer.
//
// Thread contract: none of its own; no shared state. A BoxWriter belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::av {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t fourcc(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[3]));
}

std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width);

struct Box {
  std::uint64_t offset = 0;  // of its header, in the file or in its parent's bytes
  std::uint64_t size = 0;    // header included
  std::uint32_t header = 0;  // 8, or 16 with a 64-bit size
  std::uint32_t type = 0;
  std::uint64_t end() const { return offset + size; }
  std::uint64_t payload() const { return offset + header; }
};

// The box whose header starts `bytes` (at `offset`), if it is whole and ends by `limit`.
std::optional<Box> parseHeader(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                               std::uint64_t limit);

// The boxes inside `parent`, whose bytes (header included) are `bytes`; offsets are into `bytes`.
std::vector<Box> children(std::span<const std::uint8_t> bytes, const Box& parent);

const Box* find(const std::vector<Box>& boxes, std::uint32_t type);

// Appends big-endian fields and boxes.
class BoxWriter {
 public:
  std::size_t open(std::uint32_t type) {
    const std::size_t at = bytes.size();
    put(0, 4);
    put(type, 4);
    return at;
  }
  std::size_t openFull(std::uint32_t type, std::uint8_t version, std::uint32_t flags = 0) {
    const std::size_t at = open(type);
    put(static_cast<std::uint64_t>(version) << 24 | flags, 4);
    return at;
  }
  void close(std::size_t at) {
    const std::uint64_t size = bytes.size() - at;
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
  // `width` bytes, at most 8.
  void put(std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void copy(std::span<const std::uint8_t> from, const Box& box) {
    bytes.insert(bytes.end(), from.begin() + static_cast<std::ptrdiff_t>(box.offset),
                 from.begin() + static_cast<std::ptrdiff_t>(box.end()));
  }

  Bytes bytes;
};

}  // namespace platform::av
