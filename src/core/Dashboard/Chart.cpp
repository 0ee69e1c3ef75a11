// History series drawn as text: eighth-block bars or a braille line, with a value axis
// labelled in the column's unit and a time axis in local time.

#include <algorithm>
#include <cmath>
#include <ctime>

#include "velko/Dashboard.hpp"
#include "velko/Format.hpp"

namespace velko::Dashboard {
namespace {

std::string repeat(const char* piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The value of each of `cells` columns: averages when there are more points than
// columns, the points stretched over the columns when there are fewer.
std::vector<double> columns(const std::vector<HistoryPoint>& points, size_t cells) {
    std::vector<double> out(cells, 0);
    const size_t n = points.size();
    for (size_t c = 0; c < cells; ++c) {
        if (n >= cells) {
            size_t from = c * n / cells, to = std::max(from + 1, (c + 1) * n / cells);
            double sum = 0;
            for (size_t i = from; i < to; ++i) sum += points[i].value;
            out[c] = sum / static_cast<double>(to - from);
        } else {
            out[c] = points[std::min(n - 1, c * n / cells)].value;
        }
    }
    return out;
}

}  // namespace

std::string columnValue(SystemColumn column, double v) {
    switch (column) {
        case SystemColumn::cpu:
        case SystemColumn::gpu:
        case SystemColumn::ane:
        case SystemColumn::pressure:
        case SystemColumn::battery:
            return Fmt::percent(v);
        case SystemColumn::memory:
        case SystemColumn::swap:
            return Fmt::bytes(v);
        case SystemColumn::power:
            return Fmt::watts(v);
        case SystemColumn::diskRead:
        case SystemColumn::diskWrite:
        case SystemColumn::netIn:
        case SystemColumn::netOut:
            return Fmt::rate(v);
        case SystemColumn::temp:
            return Fmt::temp(v);
        case SystemColumn::fan:
            return Fmt::rpm(v);
        case SystemColumn::charging:
            return Fmt::percent(v * 100) + " on power";
    }
    return Fmt::percent(v);
}

std::vector<std::string> chart(const std::vector<HistoryPoint>& points, SystemColumn column,
                               size_t width, size_t height, ChartStyle style) {
    if (width < 20 || height < 4) return {fit("Too small for a chart", width)};
    if (points.empty()) return {fit("No points to draw.", width)};

    std::vector<double> finite;
    for (const auto& p : points)
        if (std::isfinite(p.value)) finite.push_back(p.value);
    if (finite.empty()) finite.push_back(0);
    auto [mn, mx] = std::minmax_element(finite.begin(), finite.end());
    double lo = *mn, hi = *mx;
    // Amounts start at zero; temperatures are read against their own range.
    if (lo >= 0 && column != SystemColumn::temp) lo = 0;
    if (!(hi > lo)) hi = lo + 1;

    const size_t plotHeight = height - 2;  // a line each for the axis and its times
    const std::string top = columnValue(column, hi), mid = columnValue(column, (hi + lo) / 2),
                      bottom = columnValue(column, lo);
    const size_t labelWidth = std::min(
        width / 3,
        std::max({Dashboard::width(top), Dashboard::width(mid), Dashboard::width(bottom)}));
    const size_t plotWidth = width - labelWidth - 2;

    std::vector<std::string> rows(plotHeight);
    if (style == ChartStyle::blocks) {
        static const char* const eighths[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                              "\u2585", "\u2586", "\u2587", "\u2588"};
        for (double v : columns(points, plotWidth)) {
            const double share =
                std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0.0;
            const auto filled =
                static_cast<long>(std::lround(share * static_cast<double>(plotHeight * 8)));
            for (size_t r = 0; r < plotHeight; ++r) {
                const long base = static_cast<long>(plotHeight - 1 - r) * 8;
                rows[r] += eighths[std::clamp(filled - base, 0L, 8L)];
            }
        }
    } else {
        // Two dots across and four down per cell; each column of dots is joined to the
        // next so the line has no gaps.
        const size_t dotsX = plotWidth * 2, dotsY = plotHeight * 4;
        std::vector<std::vector<uint8_t>> cells(plotHeight, std::vector<uint8_t>(plotWidth, 0));
        static const uint8_t bit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
        auto y = [&](double v) {
            const double share =
                std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0.0;
            return dotsY - 1 -
                   static_cast<size_t>(std::lround(share * static_cast<double>(dotsY - 1)));
        };
        const auto values = columns(points, dotsX);
        for (size_t x = 0; x < dotsX; ++x) {
            size_t from = y(values[x]), to = x + 1 < dotsX ? y(values[x + 1]) : from;
            if (from > to) std::swap(from, to);
            // Half the step belongs to this column, the rest to the next.
            const size_t end = x + 1 < dotsX && to > from ? from + (to - from + 1) / 2 : to;
            for (size_t d = from; d <= end; ++d) cells[d / 4][x / 2] |= bit[d % 4][x % 2];
        }
        for (size_t r = 0; r < plotHeight; ++r)
            for (uint8_t c : cells[r]) {
                const char32_t cp = 0x2800 + c;
                rows[r] += static_cast<char>(0xE0 | (cp >> 12));
                rows[r] += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                rows[r] += static_cast<char>(0x80 | (cp & 0x3F));
            }
    }

    std::vector<std::string> out;
    for (size_t r = 0; r < plotHeight; ++r) {
        std::string label;
        if (r == 0)
            label = top;
        else if (r == plotHeight - 1)
            label = bottom;
        else if (r == (plotHeight - 1) / 2 && plotHeight > 2)
            label = mid;
        const bool tick = !label.empty();
        out.push_back(padLeft(label, labelWidth) + (tick ? " \u2524" : " \u2502") + rows[r]);
    }
    out.push_back(std::string(labelWidth + 1, ' ') + "\u2514" + repeat("\u2500", plotWidth));

    // Times of the first, middle and last point under the axis.
    const Instant first = points.front().date, last = points.back().date;
    const char* format = last - first > 2 * 86400 ? "%m-%d %H:%M" : "%H:%M";
    const std::string a = Fmt::localTime(first, format),
                      m = Fmt::localTime((first + last) / 2, format),
                      b = Fmt::localTime(last, format);
    std::string times(labelWidth + 2, ' ');
    const size_t aw = Dashboard::width(a), mw = Dashboard::width(m), bw = Dashboard::width(b);
    if (aw + mw + bw + 4 <= plotWidth) {
        const size_t midAt = (plotWidth - mw) / 2;
        times += a + std::string(midAt - aw, ' ') + m +
                 std::string(plotWidth - midAt - mw - bw, ' ') + b;
    } else if (aw + bw + 1 <= plotWidth) {
        times += a + std::string(plotWidth - aw - bw, ' ') + b;
    } else {
        times += fit(a, plotWidth);
    }
    out.push_back(times);
    return out;
}

}  // namespace velko::Dashboard
