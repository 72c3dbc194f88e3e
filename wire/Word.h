#pragma once
// The platform word. The persisted clock offset, the HOTP counter and the step arithmetic are
// word-sized: 64 bits on this machine's build. The 32-bit arithmetic exists too (templates over
// the width) so that both can be checked against each other.
#include <cstdint>

namespace zel {

#ifndef ZEL_WORD_BITS
#define ZEL_WORD_BITS 64
#endif

#if ZEL_WORD_BITS == 64
using Word = std::int64_t;
using UWord = std::uint64_t;
#elif ZEL_WORD_BITS == 32
using Word = std::int32_t;
using UWord = std::uint32_t;
#else
#error "ZEL_WORD_BITS must be 32 or 64"
#endif

}  // namespace zel
