/*
 * Tests the JSON written for installed items, download tasks and the two list columns (installed
 * paths and backup entries), and the readers for those columns. Writers put compact JSON with
 * fields in a fixed order into a caller's string or return it. Any path that is not valid UTF-8
 * fails the whole write instead of being dropped or replaced. Readers take surrounding whitespace,
 * reject trailing text, and accept a backup entry either as an object or as a two-element array.
 */
#include "castwell/core/state_json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace castwell::core {
namespace {

using std::filesystem::path;

// A path whose bytes are not valid UTF-8 (the Linux counterpart of an unpaired surrogate).
const path kBadPluginsPath{std::string("C:\\Plug-ins\\bad\xFF")};

// Returns either the JSON or "failed: " plus the error text, so one EXPECT_EQ checks both the
// success and the failure outcome.
std::string written(const InstalledItem& item) {
  std::string out;
  auto ok = serialize_installed_item(item, out);
  return ok ? out : "failed: " + ok.error().text();
}

// Leaves backup_path and backup_entries at their defaults, which the first test expects to see
// written as null and [].
InstalledItem json_sample_item() {
  InstalledItem item;
  item.item_id = "vorn-tool";
  item.kind = PackageKind::Plugin;
  item.version = "1.0.0";
  // The raw string keeps single backslashes; the JSON shows each one doubled, as \\.
  item.target_path = R"(C:\Users\me\AppData\Roaming\SketchUp\SketchUp 2024\SketchUp\Plugins\)";
  item.installed_paths = {R"(C:\P\vorn_tool.rb)", R"(C:\P\vorn_tool)"};
  item.installed_at_epoch = 1765843200;
  return item;
}

// Fields come out in declaration order with no spaces, and an unset backup_path is written as null
// rather than left out.
TEST(InstalledItemJson, NothingReplacedWritesNullAndEmptyList) {
  EXPECT_EQ(written(json_sample_item()),
            R"({"item_id":"vorn-tool","kind":"plugin","version":"1.0.0",)"
            R"("target_path":"C:\\Users\\me\\AppData\\Roaming\\SketchUp\\SketchUp 2024\\SketchUp\\Plugins\\",)"
            R"("backup_path":null,"installed_paths":["C:\\P\\vorn_tool.rb","C:\\P\\vorn_tool"],)"
            R"("backup_entries":[],"installed_at_epoch":1765843200})");
}

TEST(InstalledItemJson, BackupsInListOrderAndUnicodeAsItself) {
  auto item = json_sample_item();
  item.kind = PackageKind::Asset;
  item.target_path = "C:\\素材\\木纹";
  item.installed_paths = {};
  item.backup_entries = {{"C:\\素材\\木纹", "C:\\素材\\.木纹.backup-1"}, {"C:\\素材\\old", "C:\\素材\\.old.backup-1"}};
  item.backup_path = item.backup_entries[0].backup_path;
  // UINT64_MAX comes out in full as 18446744073709551615, so the JSON number is not passed through
  // a signed type.
  item.installed_at_epoch = UINT64_MAX;
  EXPECT_EQ(written(item),
            R"({"item_id":"vorn-tool","kind":"asset","version":"1.0.0","target_path":"C:\\素材\\木纹",)"
            R"("backup_path":"C:\\素材\\.木纹.backup-1","installed_paths":[],)"
            R"("backup_entries":[{"original_path":"C:\\素材\\木纹","backup_path":"C:\\素材\\.木纹.backup-1"},)"
            R"({"original_path":"C:\\素材\\old","backup_path":"C:\\素材\\.old.backup-1"}],)"
            R"("installed_at_epoch":18446744073709551615})");
}

TEST(InstalledItemJson, APathThatIsNotUnicodeFailsTheWholeObject) {
  const std::string failure = "failed: path contains invalid UTF-8 characters";
  auto item = json_sample_item();
  // One bad path among good ones fails the whole object.
  item.installed_paths.push_back(kBadPluginsPath);
  EXPECT_EQ(written(item), failure);
  item.installed_paths.pop_back();
  // With the bad path removed, the same item writes again; only the opening brace is checked.
  EXPECT_EQ(written(item).substr(0, 1), "{");

  item.backup_entries = {{"C:\\ok", kBadPluginsPath}};
  item.backup_path = kBadPluginsPath;
  EXPECT_EQ(written(item), failure);
  // With backup_path cleared, the bad path is still inside backup_entries, so the write still
  // fails.
  item.backup_path.reset();
  EXPECT_EQ(written(item), failure);
  item.backup_entries.clear();
  item.target_path = kBadPluginsPath;
  EXPECT_EQ(written(item), failure);

  // The list writers on their own fail the same way, with the same message text.
  EXPECT_FALSE(write_installed_paths_json({"C:\\a", kBadPluginsPath}));
  EXPECT_EQ(write_backup_entries_json({{kBadPluginsPath, "C:\\b"}}).error().message, "path contains invalid UTF-8 characters");
}

TEST(DownloadTaskJson, ErrorIsNullOrTheDisplayText) {
  // Positional fields: task_id, item_id, status, downloaded_bytes, total_bytes, error,
  // updated_at_epoch.
  DownloadTask task{"vorn-tool@1.0.0", "vorn-tool", "queued", 0, 2048, std::nullopt, 1765843200};
  std::string out;
  serialize_download_task(task, out);
  EXPECT_EQ(out, R"({"task_id":"vorn-tool@1.0.0","item_id":"vorn-tool","status":"queued","downloaded_bytes":0,)"
                 R"("total_bytes":2048,"error":null,"updated_at_epoch":1765843200})");

  task.status = "failed";
  task.downloaded_bytes = UINT64_MAX;
  // The quotes and backslashes in the error text come out escaped as \" and \\.
  task.error = "verification failed: SHA-256 mismatch for \"C:\\d\\x.zip\"";
  // The same string is reused, so it is cleared first; the expected text then covers only the
  // second write.
  out.clear();
  serialize_download_task(task, out);
  EXPECT_EQ(out, R"({"task_id":"vorn-tool@1.0.0","item_id":"vorn-tool","status":"failed",)"
                 R"("downloaded_bytes":18446744073709551615,"total_bytes":2048,)"
                 R"("error":"verification failed: SHA-256 mismatch for \"C:\\d\\x.zip\"","updated_at_epoch":1765843200})");
}

TEST(ListColumns, WrittenCompactlyAndReadBack) {
  // An empty path, non-ASCII text and a space must all survive the round trip unchanged.
  const std::vector<path> paths = {"C:\\A\\B", "/srv/插件/x y", ""};
  const std::vector<BackupEntry> entries = {{"C:\\A", "C:\\.A.backup-9"}, {"\\\\?\\D:\\b", "x\"y"}};
  auto paths_text = write_installed_paths_json(paths);
  auto entries_text = write_backup_entries_json(entries);
  ASSERT_TRUE(paths_text);
  ASSERT_TRUE(entries_text);
  EXPECT_EQ(*paths_text, R"(["C:\\A\\B","/srv/插件/x y",""])");
  EXPECT_EQ(*entries_text, R"([{"original_path":"C:\\A","backup_path":"C:\\.A.backup-9"},)"
                           R"({"original_path":"\\\\?\\D:\\b","backup_path":"x\"y"}])");
  // Empty lists are written as [], not null.
  EXPECT_EQ(*write_installed_paths_json({}), "[]");
  EXPECT_EQ(*write_backup_entries_json({}), "[]");

  auto paths_back = read_installed_paths_json(*paths_text);
  auto entries_back = read_backup_entries_json(*entries_text);
  ASSERT_TRUE(paths_back);
  ASSERT_TRUE(entries_back);
  EXPECT_EQ(*paths_back, paths);
  EXPECT_EQ(*entries_back, entries);
}

TEST(ListColumns, InstalledPathsReaderCases) {
  struct Case {
    const char* text;
    std::string expected;  // "ok:<count>" or the failure without position
  };
  const Case cases[] = {
      {"[]", "ok:0"},
      {" \t\r\n[ \n ]\n ", "ok:0"},
      {R"(["a","b"])", "ok:2"},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {"[] x", "trailing characters"},
      {"[null]", "invalid type: null, expected a string"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {R"([{"original_path":"a"}])", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_installed_paths_json(c.text);
    // Only the message is compared, because the cases list failures without a position.
    const std::string got = read ? "ok:" + std::to_string(read->size()) : read.error().message;
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // Empty input is not an empty list; it fails.
  EXPECT_FALSE(read_installed_paths_json(""));
}

TEST(ListColumns, OneBackupEntryWrittenAndReadOnItsOwn) {
  std::string out;
  ASSERT_TRUE(serialize_backup_entry({R"(C:\Plug-ins\A)", "C:\\Plug-ins\\.A.backup-1"}, out));
  EXPECT_EQ(out, R"({"original_path":"C:\\Plug-ins\\A","backup_path":"C:\\Plug-ins\\.A.backup-1"})");
  // read_json_document applies read_backup_entry to the whole document, and the two-element array
  // form gives the same entry.
  EXPECT_EQ(*read_json_document(out, read_backup_entry), (BackupEntry{R"(C:\Plug-ins\A)", R"(C:\Plug-ins\.A.backup-1)"}));
  EXPECT_EQ(*read_json_document(R"(["o","b"])", read_backup_entry), (BackupEntry{"o", "b"}));
  std::string bad;
  // A bad byte in original_path fails just as one in backup_path does.
  EXPECT_EQ(serialize_backup_entry({std::string("o\xFF"), "b"}, bad).error().message,
            "path contains invalid UTF-8 characters");
}

TEST(ListColumns, BackupEntryReaderCases) {
  struct Case {
    const char* text;
    std::string expected;  // "ok" or the failure without position
  };
  const Case cases[] = {
      {R"([{"original_path":"o","backup_path":"b"}])", "ok"},
      {R"([{"backup_path":"b","original_path":"o"}])", "ok"},
      {R"([{"original_path":"o","note":[1,{"x":null}],"backup_path":"b"}])", "ok"},
      {R"([["o","b"]])", "ok"},
      {R"([{"original_path":"o"}])", "missing field `backup_path`"},
      {R"([{"backup_path":"b"}])", "missing field `original_path`"},
      {R"([{}])", "missing field `original_path`"},
      {R"([{"Original_Path":"o","backup_path":"b"}])", "missing field `original_path`"},
      {R"([{"original_path":"o","original_path":"o","backup_path":"b"}])", "duplicate field `original_path`"},
      {R"([{"original_path":null,"backup_path":"b"}])", "invalid type: null, expected a string"},
      {R"([["o"]])", "invalid length 1, expected struct BackupEntry with 2 elements"},
      {R"([["o","b","c"]])", "trailing characters"},
      {R"(["o"])", "invalid type: string \"o\", expected struct BackupEntry"},
      {R"([null])", "invalid type: null, expected struct BackupEntry"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_backup_entries_json(c.text);
    EXPECT_EQ(read ? "ok" : read.error().message, c.expected) << c.text;
    // Every accepted form must read back as the single entry {"o", "b"}.
    if (read) {
      EXPECT_EQ(*read, (std::vector<BackupEntry>{{"o", "b"}})) << c.text;
    }
  }
}

}  // namespace
}  // namespace castwell::core
