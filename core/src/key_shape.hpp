// Whether a value reads as a key rather than as words.
#pragma once

#include <string_view>

namespace vantorel {

// A value (already percent-decoded) of twelve bytes or more reads as a key
// when it is a UUID, when it is hex digits of one case ("-" between groups
// allowed) that turn between letters and digits twice or more, or when the
// evidence of randomness found inside its groups (runs of letters and digits
// between other bytes) adds up to 2.5 points. Each group is judged alone, so
// a slug's words stay words however many groups follow: in a group of one
// case only letter/digit turns beyond the second (beyond the first in upper
// case) count; a mixed-case group is read as camelCase words, acronyms and
// numbers, and each piece no name would have scores (a number inside a word,
// a stray letter, a word without a vowel, an odd two-letter word, letter
// pairs English rarely has). A mixed-case group that goes on across one
// "-", "_", "+" or "/" from another is read as that one's continuation, as
// a random token's pieces are. Base64 padding adds 1.5 points.
bool shaped_like_key(std::string_view value);

}  // namespace vantorel
