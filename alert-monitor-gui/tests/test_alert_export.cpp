// The alert log export: CSV encoding and the atomic file write.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "alert_export.hpp"

namespace quorvane::gui {
namespace {

namespace fs = std::filesystem;

// Checks the CSV encoder against exact output text and the file export against a real folder.
// Single fields go through encode_csv in a table of cases. The fixture gives the file tests a
// folder named after the process, where they compare the bytes written, the names left behind and
// the error text. The suggested file name is checked by its length, start and ending.
TEST(Csv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string field;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" spaced ", " spaced "},
      {"2025-03-04T09:31:05.123-05:00", "2025-03-04T09:31:05.123-05:00"},
      {"caf\xc3\xa9;tab\t", "caf\xc3\xa9;tab\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Header and row both end in CRLF, so the field a,b gives H, CRLF, then "a,b" in quotes and
    // CRLF.
    EXPECT_EQ(encode_csv({"H"}, {{c.field}}), "H\r\n" + c.written + "\r\n");
  }
  EXPECT_EQ(encode_csv({"Time", "Symbol,Name"}, {{"t1", "A"}, {"t2", "B"}}),
            "Time,\"Symbol,Name\"\r\nt1,A\r\nt2,B\r\n");
  EXPECT_EQ(encode_csv({"Time"}, {}), "Time\r\n");
}

class ExportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that overlap out of each other's folder.
    dir = fs::temp_directory_path() / ("alert-export-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path dir;
};

TEST_F(ExportFile, ReplacesTheFileWholeAndLeavesNothingElse) {
  const fs::path path = dir / "alerts.csv";
  // This text is longer than the 19 bytes of the new export, so overwriting without truncation
  // would leave a tail.
  std::ofstream(path) << "an older, longer export that must not survive in part\n";
  ASSERT_EQ(export_alerts_csv(path, {"Symbol", "Price"}, {{"A", "1"}}), std::nullopt);
  EXPECT_EQ(read(path), "Symbol,Price\r\nA,1\r\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"alerts.csv"});
}

TEST_F(ExportFile, RowsOfTheWrongWidthAndUnwritableFoldersAreRefused) {
  const fs::path path = dir / "alerts.csv";
  // Rows count from 1 without the header, so {"3"} is row 2.
  EXPECT_EQ(export_alerts_csv(path, {"A", "B"}, {{"1", "2"}, {"3"}}), "Row 2 has 1 fields, the header 2");
  EXPECT_EQ(export_alerts_csv(path, {}, {}), "Nothing to export: the table has no columns");
  EXPECT_FALSE(fs::exists(path));

  // The folder is a file: no temporary file can be made beside the target.
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(export_alerts_csv(dir / "file" / "alerts.csv", {"A"}, {}),
            "Could not write " + (dir / "file" / "alerts.csv").string() + ": Not a directory");
  if (::geteuid() != 0) {  // permissions do not bind root
    fs::create_directories(dir / "locked");
    // Read and execute still allow listing the folder but not creating a file in it.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto error = export_alerts_csv(dir / "locked" / "alerts.csv", {"A"}, {});
    // Write permission returns before the checks, so TearDown can empty the folder even if the
    // export left a file there.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(error, "Could not write " + (dir / "locked" / "alerts.csv").string() + ": Permission denied");
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
  }
}

TEST(ExportName, IsADatedCsvName) {
  const std::string name = suggested_export_name();
  // A wrong length must stop the test here: with fewer than four characters, size() - 4 below
  // would wrap around.
  ASSERT_EQ(name.size(), std::string("alerts-20250304-093105.csv").size()) << name;
  EXPECT_EQ(name.substr(0, 7), "alerts-");
  EXPECT_EQ(name.substr(name.size() - 4), ".csv");
}

}  // namespace
}  // namespace quorvane::gui
