// The table of the records the ways back read (docs/ARCHITECTURE.md, "The
// records of the way back") is where the tests of a lost or damaged record
// take their rows: each row names the tests that lose or damage that record
// and walk the ways back over it. A row whose tests are gone, or a test
// pattern that matches none in this program, fails here, and so does a
// record the table no longer lists while a test still names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_doc() {
  std::ifstream in(fs::path(KOVRA_SOURCE_DIR) / "docs" / "ARCHITECTURE.md", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  bool in_code = false;
  for (std::size_t i = 1; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '`') in_code = !in_code;
    if (c == '|' && !in_code) {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
      cell.clear();
      continue;
    }
    cell += c;
  }
  return out;
}

// The texts in backticks of `cell`.
std::vector<std::string> quoted(const std::string& cell) {
  std::vector<std::string> out;
  for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
    const std::size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(cell.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// record -> the test patterns of its row ("Suite.Name", "Prefix/Suite.*").
std::map<std::string, std::vector<std::string>> table_rows() {
  const std::string doc = read_doc();
  const std::size_t section = doc.find("\n## The records of the way back\n");
  EXPECT_NE(section, std::string::npos);
  if (section == std::string::npos) return {};
  const std::size_t end = doc.find("\n## ", section + 1);
  std::istringstream lines(doc.substr(section, end - section));
  std::map<std::string, std::vector<std::string>> rows;
  std::vector<std::string> header;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("|")) continue;
    const std::vector<std::string> c = cells(line);
    if (header.empty()) {
      header = c;
      continue;
    }
    if (!c.empty() && c[0].starts_with("---")) continue;
    EXPECT_EQ(c.size(), header.size()) << line;
    if (c.size() != header.size() || header.back() != "tests") continue;
    const std::vector<std::string> id = quoted(c[0]);
    EXPECT_EQ(id.size(), 1u) << line;
    if (id.size() != 1) continue;
    rows[id[0]] = quoted(c.back());
  }
  EXPECT_EQ(header.empty() ? "" : header.back(), "tests");
  return rows;
}

bool matches(const std::string& pattern, const std::string& name) {
  if (pattern.ends_with("*")) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

std::vector<std::string> tests_in_this_program() {
  std::vector<std::string> out;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      out.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(t)->name());
    }
  }
  return out;
}

TEST(RecordsOfTheWayBack, EveryRecordOfTheTableHasItsTestsAndEveryTestItsRecord) {
  const auto rows = table_rows();
  // Every record the ways back read: the tests below are written against
  // these names, so a row taken out of the table fails here.
  const std::set<std::string> records = {
      "manifest",        "pinned_copy", "rolling_copy", "recovery_point", "connection_mode_point",
      "receipt",         "binding_record", "held_step", "user_changed_mark", "written_keys", "secure_store",
  };
  std::set<std::string> listed;
  for (const auto& [record, _] : rows) listed.insert(record);
  EXPECT_EQ(listed, records);

  const std::vector<std::string> tests = tests_in_this_program();
  for (const auto& [record, patterns] : rows) {
    EXPECT_FALSE(patterns.empty()) << record << " names no test";
    for (const std::string& pattern : patterns) {
      const bool found = std::any_of(tests.begin(), tests.end(),
                                     [&](const std::string& name) { return matches(pattern, name); });
      EXPECT_TRUE(found) << record << ": no test " << pattern << " in this program";
    }
  }
}

}  // namespace
