#pragma once
// Unicode's White_Space property, which is fixed: no new code point has been added
// to it since Unicode 4.1, so a table here answers as a Unicode library would.
//
// Threading: safe from any thread.

namespace velmora {

// True for the 25 code points that Unicode calls white space: tab to carriage
// return, space, next line, no-break space, Ogham space, the en quad to hair space
// run, the line and paragraph separators, and the narrow, mathematical and
// ideographic spaces.
constexpr bool is_unicode_white_space(unsigned cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace velmora
