/*
 * Walks MPEG-4 boxes in bytes already in memory: each header is decoded and checked against its
 * limit, and the end of one box gives the place of the next header.
 */
#include "platform/writer/mp4/boxes.h"

#include <algorithm>

namespace platform::av {

std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

std::optional<Box> parseHeader(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                               std::uint64_t limit) {
  if (bytes.size() < 8) return std::nullopt;
  Box box{offset, readBigEndian(bytes, 0, 4), 8, static_cast<std::uint32_t>(readBigEndian(bytes, 4, 4))};
  if (box.size == 1) {
    if (bytes.size() < 16) return std::nullopt;
    box.size = readBigEndian(bytes, 8, 8);
    box.header = 16;
  } else if (box.size == 0) {
    box.size = limit - offset;  // runs to the end
  }
  // A size below the header's own would put the next box inside this header. Comparing with what
  // is left, not with offset + size, keeps a huge size from overflowing.
  if (box.size < box.header || box.size > limit - offset) return std::nullopt;
  return box;
}

std::vector<Box> children(std::span<const std::uint8_t> bytes, const Box& parent) {
  std::vector<Box> found;
  std::uint64_t at = parent.header;
  while (at < parent.size) {
    const auto box =
        parseHeader(bytes.subspan(at, std::min<std::uint64_t>(16, parent.size - at)), at, parent.size);
    // A bad header ends the walk; the boxes found before it are still returned.
    if (!box) break;
    found.push_back(*box);
    at = box->end();
  }
  return found;
}

const Box* find(const std::vector<Box>& boxes, std::uint32_t type) {
  const auto found =
      std::find_if(boxes.begin(), boxes.end(), [type](const Box& box) { return box.type == type; });
  // The pointer goes into `boxes`, so it holds only while that vector stays unchanged.
  return found == boxes.end() ? nullptr : &*found;
}

}  // namespace platform::av
