// The run of plain string bytes, shared by the pull reader and the array splitter: most of an
// engine's text is strings, and finding each one's end is most of the cost of reading it.
#pragma once

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace movra::jsonscan {

// The bytes a string holds as they are: printable ASCII but the quote and the backslash.
inline constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

inline bool plain(char c) { return kPlainByte[static_cast<unsigned char>(c)]; }

// The first byte from p that is not plain, or end.
inline const char* pastPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes a step: as signed bytes, a control byte and one past ASCII are both below
  // 0x20.
  const __m128i low = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, low), _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                                     _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(stop); mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  while (end - p >= 4 && plain(p[0]) && plain(p[1]) && plain(p[2]) && plain(p[3])) p += 4;
#endif
  while (p < end && plain(*p)) ++p;
  return p;
}

}  // namespace movra::jsonscan
