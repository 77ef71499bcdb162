/*
 * Converts bytes to base32 text and back. The encoder moves bits through a small buffer, while
 * both decoders share one routine that strips line ends, then turns each group of 8 characters
 * into up to 5 bytes through a lookup table built at compile time. The `padded` flag decides how a
 * short last group may end.
 */
#include "internal/auth/totp/base32.h"

#include <array>
#include <cstdint>

namespace nabix::totp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  // Zero is the value of 'A', so bytes outside the alphabet need a marker of their own. '=' and
  // lower-case letters keep it too.
  for (auto& entry : map) entry = kInvalid;
  for (uint8_t i = 0; i < 32; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error CorruptInput(size_t offset) {
  return errors::New("illegal base32 data at input byte " + std::to_string(offset));
}

Result<std::string> Decode(std::string_view text, bool padded) {
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') src.push_back(c);
  }
  const size_t total = src.size();
  std::string out;
  out.reserve(total * 5 / 8 + 5);

  size_t pos = 0;
  bool end = false;
  while (pos < total && !end) {
    // Zeroed so that the missing characters of a short last group add only zero bits.
    uint8_t quantum[8] = {};
    size_t length = 8;  // characters of this quantum that carry data
    for (size_t j = 0; j < 8;) {
      if (pos == total) {
        // The offset is that of the group's first character: "MZXW6" without its padding fails at
        // byte 0.
        if (padded) return CorruptInput(pos - j);  // missing padding
        length = j;
        end = true;
        if (j == 1 || j == 3 || j == 6) return CorruptInput(pos - 1);
        break;
      }
      const unsigned char in = static_cast<unsigned char>(src[pos++]);
      const size_t left = total - pos;
      // A '=' as first or second character of a group, or with 8 or more characters after it,
      // falls through to the table and fails there as invalid. For "MY======", j is 2 and left is
      // 5, just enough padding.
      if (padded && in == '=' && j >= 2 && left < 8) {
        if (left + j < 8 - 1) return CorruptInput(total);  // not enough padding
        for (size_t k = 0; k < 8 - 1 - j; ++k) {
          if (src[pos + k] != '=') return CorruptInput(pos + k - 1);  // as Go counts it
        }
        if (left > 8 - 1 - j) return CorruptInput(pos + (8 - 1 - j));  // data after padding
        // Groups of 1, 3 or 6 characters cannot end a base32 text.
        if (j == 1 || j == 3 || j == 6) return CorruptInput(pos - 1);
        length = j;
        end = true;
        break;
      }
      quantum[j] = kDecodeMap[in];
      if (quantum[j] == kInvalid) return CorruptInput(pos - 1);
      ++j;
    }
    const uint8_t bytes[5] = {
        static_cast<uint8_t>(quantum[0] << 3 | quantum[1] >> 2),
        static_cast<uint8_t>(quantum[1] << 6 | quantum[2] << 1 | quantum[3] >> 4),
        static_cast<uint8_t>(quantum[3] << 4 | quantum[4] >> 1),
        static_cast<uint8_t>(quantum[4] << 7 | quantum[5] << 2 | quantum[6] >> 3),
        static_cast<uint8_t>(quantum[6] << 5 | quantum[7]),
    };
    // Only whole bytes count: 7 characters hold 35 bits and give 4 bytes, 2 hold 10 bits and give
    // 1.
    size_t produced = 0;
    switch (length) {
      case 8:
        produced = 5;
        break;
      case 7:
        produced = 4;
        break;
      case 5:
        produced = 3;
        break;
      case 4:
        produced = 2;
        break;
      case 2:
        produced = 1;
        break;
      default:
        produced = 0;
        break;
    }
    out.append(reinterpret_cast<const char*>(bytes), produced);
  }
  return out;
}

}  // namespace

std::string EncodeBase32NoPadding(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = buffer << 8 | c;
    bits += 8;
    // At most 4 bits wait between bytes. Those already written stay higher up in the buffer, and
    // the mask with 31 hides them.
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Fills the last character with zero bits on the right: "f" (01100110) gives 01100, then 110
  // becomes 11000, so "MY".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::string> DecodeBase32NoPadding(std::string_view text) { return Decode(text, false); }

Result<std::string> DecodeBase32Padded(std::string_view text) { return Decode(text, true); }

}  // namespace nabix::totp
