/*
 * Turns figures into text and prints Markdown tables to standard output. PrintTable measures all
 * cells first, then sends header, rule and rows through one helper that pads to those shared
 * widths.
 */
#include "bench/Table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

std::string Fixed(double v, int decimals)
{
    if (std::isnan(v))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows)
{
    // Each row needs exactly as many cells as the header, since both loops index across the two.
    // Widths count bytes, not characters.
    std::vector<std::size_t> width(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
        width[c] = header[c].size();
        for (const auto& row : rows)
            width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out = "|";
        for (std::size_t c = 0; c < cells.size(); ++c)
            out += " " + cells[c] + std::string(width[c] - cells[c].size(), ' ') + " |";
        std::printf("%s\n", out.c_str());
    };
    line(header);
    std::vector<std::string> rule;
    for (std::size_t w : width)
        rule.push_back(std::string(w, '-'));
    line(rule);
    for (const auto& row : rows)
        line(row);
}

} // namespace bench
