/*
 * Converts texts between the toolkit's Latin-1 and FLTK's UTF-8. Each byte from 0x80 up becomes a
 * two-byte sequence, and decoding keeps only two-byte sequences led by 0xC2 or 0xC3, turning any
 * other non-ASCII sequence into one '?'.
 */
#include "platform/gadgets/fltk/latin1.hpp"

namespace gadgets::fltk {
namespace {

// The length of the UTF-8 sequence that `lead` starts, 0 when it starts none.
int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF5) return 4;
  return 0;
}

}  // namespace

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  for (const unsigned char c : latin1) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      // 0xB0 gives 0xC2 0xB0: the top two bits go into the lead byte and the low six into the
      // continuation byte.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

std::string Utf8ToLatin1(std::string_view utf8) {
  std::string latin1;
  latin1.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = SequenceLength(lead);
    // Only the lead and the continuation bytes right after it are consumed, so a truncated
    // sequence gives one '?' and the next byte is read afresh.
    int taken = 1;
    while (taken < length && i + taken < utf8.size() &&
           (static_cast<unsigned char>(utf8[i + taken]) & 0xC0) == 0x80) {
      ++taken;
    }
    if (length == 1) {
      latin1 += static_cast<char>(lead);
    } else if (length == 2 && taken == 2 && lead <= 0xC3) {
      latin1 += static_cast<char>(((lead & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
    } else {
      latin1 += '?';  // beyond Latin-1, or malformed
    }
    i += taken;
  }
  return latin1;
}

}  // namespace gadgets::fltk
