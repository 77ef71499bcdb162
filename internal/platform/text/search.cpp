#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal/platform/text/text.h"

namespace nabix::text {

namespace {

#if defined(__x86_64__)
// 32 starts at a time, from `i`, while a whole block fits: a start is a
// candidate when the needle's first byte is there and its last byte n-1
// further on; only candidates are compared whole. npos when no block held
// the needle, `i` then left where the blocks ended. glibc's memmem is
// several times slower on short needles.
__attribute__((target("avx2"))) size_t BlocksAVX2(std::string_view s, std::string_view needle,
                                                  size_t& i) {
  const size_t n = needle.size();
  const char* h = s.data();
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  for (; i + (n - 1) + 32 <= s.size(); i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + n - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, n - 2) == 0) return at;
    }
  }
  return std::string_view::npos;
}

bool HasAVX2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace

size_t Index(std::string_view s, std::string_view needle) {
  if (needle.size() <= 1 || s.size() < needle.size()) return s.find(needle);
  size_t i = 0;
#if defined(__x86_64__)
  const size_t at = HasAVX2() ? BlocksAVX2(s, needle, i) : std::string_view::npos;
  if (at != std::string_view::npos) return at;
#endif
  return s.find(needle, i);
}

}  // namespace nabix::text
