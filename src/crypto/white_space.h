#pragma once

#include <string_view>

namespace morvane::crypto {

// `text` without leading and trailing Unicode white space (the White_Space property: ASCII
// spaces and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Manifest values are copied by hand often enough that a no-break space
// or a stray line separator around a digest must not make it fail.
std::string_view trim_white_space(std::string_view text);

}  // namespace morvane::crypto
