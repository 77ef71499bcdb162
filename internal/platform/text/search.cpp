#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/platform/text/text.h"

namespace nabix::text {

size_t Index(std::string_view s, std::string_view needle) {
  const size_t n = needle.size();
  if (n <= 1 || s.size() < n) return s.find(needle);
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen starts at once: a start is a candidate when the needle's first
  // byte is there and its last byte n-1 further on; only candidates are
  // compared whole. glibc's memmem is several times slower on short needles.
  const char* h = s.data();
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; i + (n - 1) + 16 <= s.size(); i += 16) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, n - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  return s.find(needle, i);
}

}  // namespace nabix::text
