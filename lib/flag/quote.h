// Double-quoted text literals in the style of Go's strconv.Quote.
#pragma once

#include <string>
#include <string_view>

namespace flag {

// Returns `text` between double quotes. `"` and `\` get a backslash; BEL, BS, FF, LF,
// CR, TAB and VT are written \a \b \f \n \r \t \v; other bytes below 0x20 and DEL as
// \xhh; a byte that is not part of well-formed UTF-8 as \xhh; a code point that is
// not printable (C1 controls, spaces other than U+0020, line and paragraph
// separators, format characters, private use, noncharacters) as \uhhhh or
// \Uhhhhhhhh; everything else as it is. Hex digits are lower case. Code points that
// Unicode leaves unassigned are written as they are.
std::string quote(std::string_view text);

}  // namespace flag
