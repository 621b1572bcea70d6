// The field encoding of Olm's and Megolm's messages: a tag byte (field
// number and wire type) followed by a base-128 varint or by a varint length
// and that many bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace roomcast::e2ee::wire {

inline void varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

inline void integerField(std::string& out, unsigned field, uint64_t value) {
  out += static_cast<char>(field << 3);
  varint(out, value);
}

inline void bytesField(std::string& out, unsigned field, std::string_view bytes) {
  out += static_cast<char>(field << 3 | 2);
  varint(out, bytes.size());
  out += bytes;
}

}  // namespace roomcast::e2ee::wire
