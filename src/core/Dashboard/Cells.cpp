// Text measured and cut in terminal cells, and the plain form of a screen.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "velko/Dashboard.hpp"

namespace velko::Dashboard {
namespace {

// One character of UTF-8 text: its bytes as they should be drawn and its cells.
// Controls would move the cursor or draw as two-cell "^X" pictures, and broken bytes
// have no picture at all, so both are drawn as one replacement character.
struct Glyph {
    std::string_view bytes;
    size_t cells;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

size_t cellsOf(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 1;  // drawn as the replacement
    const auto category = static_cast<UCharCategory>(u_charType(c));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR)
        return 0;
    if (c == 0x200B) return 0;
    const auto ea = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
    return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

// Calls `each(glyph)` for every character until it returns false.
template <typename F>
void glyphs(std::string_view text, F each) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        Glyph g{text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)), 1};
        if (c < 0 || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            g.bytes = kReplacement;
        } else {
            g.cells = cellsOf(c);
        }
        if (!each(g)) return;
    }
}

}  // namespace

size_t width(std::string_view text) {
    size_t cells = 0;
    glyphs(text, [&](const Glyph& g) {
        cells += g.cells;
        return true;
    });
    return cells;
}

std::string fit(std::string_view text, size_t cells) {
    std::string out;
    if (cells == 0) return out;
    const size_t total = width(text);
    const size_t room = total <= cells ? cells : cells - 1;  // one cell for "…" when cut
    size_t used = 0;
    glyphs(text, [&](const Glyph& g) {
        if (used + g.cells > room) return false;
        out += g.bytes;
        used += g.cells;
        return true;
    });
    if (total > cells) out += "\u2026";
    return out;
}

std::string padRight(std::string_view text, size_t cells) {
    std::string out = fit(text, cells);
    out.append(cells - width(out), ' ');
    return out;
}

std::string padLeft(std::string_view text, size_t cells) {
    std::string out = fit(text, cells);
    return std::string(cells - width(out), ' ') + out;
}

std::string plain(const Screen& screen) {
    std::string out;
    for (size_t i = 0; i < screen.size(); ++i) {
        std::string_view t = screen[i].text;
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (i > 0) out += '\n';
        out += t;
    }
    return out;
}

std::string sparkline(const std::vector<double>& values, size_t cells, double lo, double hi) {
    static const char* const blocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                         "\u2585", "\u2586", "\u2587", "\u2588"};
    if (cells == 0) return "";
    const size_t n = std::min(values.size(), cells);
    const auto first = values.end() - static_cast<std::ptrdiff_t>(n);
    if (lo >= hi && n > 0) {
        auto [mn, mx] = std::minmax_element(first, values.end());
        lo = std::min(0.0, *mn);
        hi = *mx;
    }
    std::string out(cells - n, ' ');
    for (auto it = first; it != values.end(); ++it) {
        double v = std::isfinite(*it) ? *it : lo;
        int level = hi > lo ? static_cast<int>(std::lround((v - lo) / (hi - lo) * 7.0)) : 0;
        out += blocks[std::clamp(level, 0, 7)];
    }
    return out;
}

}  // namespace velko::Dashboard
