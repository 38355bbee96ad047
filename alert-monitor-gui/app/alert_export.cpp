/*
 * Turns a header and rows of cell text into CSV and writes it to a path the caller picked.
 * export_alerts_csv checks the shape first, so a ragged table is refused before anything is
 * encoded, then passes the whole text from encode_csv to write_file_atomically in one piece.
 * Errors come back as text for the caller; a failed write is logged as well.
 */
#include "alert_export.hpp"

#include <ctime>

#include "logging.hpp"
#include "settings.hpp"

namespace quorvane::gui {

namespace {

const auto& log() {
  static const auto logger = logging::get("quorvane::gui::export");
  return logger;
}

void append_field(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  // The whole field is wrapped and each inner quote written twice, so 5" gap becomes "5"" gap" and
  // reads back as one cell.
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_line(std::string& out, const CsvRow& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, fields[i]);
  }
  out += "\r\n";
}

}  // namespace

std::string encode_csv(const CsvRow& columns, const std::vector<CsvRow>& rows) {
  std::string out;
  append_line(out, columns);
  for (const auto& row : rows) append_line(out, row);
  return out;
}

std::optional<std::string> export_alerts_csv(const std::filesystem::path& path, const CsvRow& columns,
                                             const std::vector<CsvRow>& rows) {
  if (columns.empty()) return std::string("Nothing to export: the table has no columns");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != columns.size()) {
      return "Row " + std::to_string(i + 1) + " has " + std::to_string(rows[i].size()) + " fields, the header " +
             std::to_string(columns.size());
    }
  }
  if (auto error = write_file_atomically(path, encode_csv(columns, rows))) {
    log()->error("Could not export the alerts to \"{}\": {}", path.string(), *error);
    return "Could not write " + path.string() + ": " + *error;
  }
  log()->info("Exported {} alerts to \"{}\"", rows.size(), path.string());
  return std::nullopt;
}

std::string suggested_export_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The finished name has 26 characters for a four-digit year, well within the buffer including
  // its terminator.
  char name[64];
  std::strftime(name, sizeof name, "alerts-%Y%m%d-%H%M%S.csv", &local);
  return name;
}

}  // namespace quorvane::gui
