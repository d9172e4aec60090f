#pragma once

// Finding the end of a plain run of string text quickly, for the JSON reader and writer.

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morva::value {

// Moves from `pos` over bytes that are not a quote, a backslash, a control character or above
// 0x7F, sixteen at a time, and returns the offset of the first such byte. Only whole blocks of
// sixteen are looked at: with none found, it stops within the last sixteen bytes of s, whose
// bytes the caller looks at itself.
inline size_t SkipPlainBlocks(std::string_view s, size_t pos) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (pos + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    // As signed bytes, control characters and bytes of 0x80 and above are both below 0x20.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return pos + static_cast<size_t>(std::countr_zero(mask));
    pos += 16;
  }
#endif
  return pos;
}

}  // namespace morva::value
