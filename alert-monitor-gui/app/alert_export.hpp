#pragma once
// Export of the alert log: the table's rows as the page shows them, written as a CSV file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::gui {

using CsvRow = std::vector<std::string>;

// CSV text (RFC 4180): one header line of `columns`, then one line per row, lines ending in CRLF. A field
// holding a comma, a double quote, a CR or an LF is enclosed in double quotes, its quotes doubled.
std::string encode_csv(const CsvRow& columns, const std::vector<CsvRow>& rows);

// Checks the shape (a header, every row as wide as the header) and writes the file atomically (temporary
// file in the same folder, flushed, then renamed). None on success, else the error text for the page.
std::optional<std::string> export_alerts_csv(const std::filesystem::path& path, const CsvRow& columns,
                                             const std::vector<CsvRow>& rows);

// The name the file chooser suggests: alerts-YYYYMMDD-HHMMSS.csv in local time.
std::string suggested_export_name();

}  // namespace quorvane::gui
