#pragma once
// The benchmark's printed tables: Markdown, columns padded to their widest cell.

#include <string>
#include <vector>

namespace bench {

/// v with the given decimals; "-" when it is not a number.
std::string Fixed(double v, int decimals = 1);

/// One table: the header, a rule, then the rows.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

} // namespace bench
