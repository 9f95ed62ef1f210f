// corvanthel-register run as a user would: a private HOME and runtime folder,
// real files, and a real listener standing in for the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "tools/register/browsers.h"
#include "tools/register/manifest.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using register_test::chrome_id;
using register_test::firefox_id;
using register_test::output_of;
using register_test::read_file;
using register_test::write_file;
using relay_test::run_result;
// Its own name: each suite of the command's tests runs in the one fixture.
using RegisterCommand = register_test::Tool;

TEST_F(RegisterCommand, RegisterCheckUnregisterForTwoBrowsers) {
  run_result wrote =
      run(std::string("register --browser chromium --browser firefox --extension-id ") +
          chrome_id + " --firefox-id " + firefox_id + " --relay " RELAY_TOOL);
  ASSERT_EQ(wrote.status, 0) << output_of(wrote);
  EXPECT_NE(
      output_of(wrote).find("chromium: wrote " + user_manifest("chromium").string()),
      std::string::npos)
      << output_of(wrote);
  EXPECT_NE(output_of(wrote).find("firefox: wrote " + user_manifest("firefox").string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(user_manifest("chrome")));

  json chromium = json::parse(read_file(user_manifest("chromium")));
  EXPECT_EQ(chromium["name"], host_name());
  EXPECT_EQ(chromium["path"], fs::path(RELAY_TOOL).lexically_normal().string());
  EXPECT_EQ(chromium["type"], "stdio");
  EXPECT_EQ(chromium["allowed_origins"],
            json({std::string("chrome-extension://") + chrome_id + "/"}));
  json firefox = json::parse(read_file(user_manifest("firefox")));
  EXPECT_EQ(firefox["allowed_extensions"], json({firefox_id}));
  EXPECT_FALSE(firefox.contains("allowed_origins"));

  unique_fd listener;
  // The check pings through each browser's relay.
  std::thread daemon = serve_once(listener, 2);
  run_result checked =
      run(std::string("check --browser chromium --browser firefox --extension-id ") +
          chrome_id);
  daemon.join();
  listener = unique_fd();  // from here on nobody listens
  EXPECT_EQ(checked.status, 0) << output_of(checked);
  EXPECT_NE(output_of(checked).find("chromium: ok: "), std::string::npos)
      << output_of(checked);
  EXPECT_NE(output_of(checked).find("firefox: ok: "), std::string::npos)
      << output_of(checked);
  EXPECT_NE(output_of(checked).find("daemon: ok: answers"), std::string::npos)
      << output_of(checked);
  EXPECT_NE(output_of(checked).find("\"pong\":1"), std::string::npos)
      << output_of(checked);

  run_result other_id =
      run("check --browser chromium --extension-id pppppppppppppppppppppppppppppppp");
  EXPECT_EQ(other_id.status, 1) << output_of(other_id);
  EXPECT_NE(output_of(other_id).find("does not allow pppp"), std::string::npos)
      << output_of(other_id);

  run_result removed = run("unregister --browser chromium --browser firefox");
  EXPECT_EQ(removed.status, 0) << output_of(removed);
  EXPECT_NE(
      output_of(removed).find("chromium: removed " + user_manifest("chromium").string()),
      std::string::npos);
  EXPECT_FALSE(fs::exists(user_manifest("chromium")));
  EXPECT_FALSE(fs::exists(user_manifest("firefox")));

  run_result again = run("unregister --browser chromium");
  EXPECT_EQ(again.status, 0) << output_of(again);
  EXPECT_NE(output_of(again).find("nothing to remove"), std::string::npos);

  run_result gone = run("check --browser chromium");
  EXPECT_EQ(gone.status, 1) << output_of(gone);
  EXPECT_NE(output_of(gone).find("chromium: problem: not registered"), std::string::npos)
      << output_of(gone);
  // No daemon now: whether that is a problem depends on whether one can be started.
  EXPECT_NE(output_of(gone).find("daemon: "), std::string::npos);
  EXPECT_NE(output_of(gone).find("not running"), std::string::npos) << output_of(gone);
}

TEST_F(RegisterCommand, LeavesAForeignManifestAlone) {
  fs::path file = user_manifest("chromium");
  const std::string foreign =
      "{\"name\":\"org.corvanthel.relay\",\"description\":\"hand-made\",\"path\":\"/bin/"
      "sh\","
      "\"type\":\"stdio\",\"allowed_origins\":[\"chrome-extension://" +
      std::string(chrome_id) + "/\"]}\n";
  write_file(file, foreign);

  run_result wrote = run(std::string("register --browser chromium --extension-id ") +
                         chrome_id + " --relay " RELAY_TOOL);
  EXPECT_EQ(wrote.status, 1) << output_of(wrote);
  EXPECT_NE(output_of(wrote).find("refused"), std::string::npos) << output_of(wrote);
  run_result removed = run("unregister --browser chromium");
  EXPECT_EQ(removed.status, 1) << output_of(removed);
  EXPECT_EQ(read_file(file), foreign);

  // check still judges it, and says whose it is not.
  run_result checked = run("check --browser chromium");
  EXPECT_NE(output_of(checked).find("chromium: ok: " + file.string() +
                                    " (not written by corvanthel-register)"),
            std::string::npos)
      << output_of(checked);

  write_file(file, "{ not json");
  EXPECT_EQ(run("unregister --browser chromium").status, 1);
  run_result broken = run("check --browser chromium");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(output_of(broken).find("not valid JSON"), std::string::npos)
      << output_of(broken);
  EXPECT_EQ(read_file(file), "{ not json");

  // Nor is anything written or removed through a symbolic link.
  fs::path target = root_ / "elsewhere.json";
  write_file(target, foreign);
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(run(std::string("register --browser chromium --extension-id ") + chrome_id +
                " --relay " RELAY_TOOL)
                .status,
            1);
  EXPECT_EQ(run("unregister --browser chromium").status, 1);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_file(target), foreign);
}

TEST_F(RegisterCommand, CheckFindsAVanishedRelay) {
  fs::path relay = root_ / "corvanthel-relay";
  copy_relay(relay);
  ASSERT_EQ(run(std::string("register --browser edge --extension-id ") + chrome_id +
                " --relay " + relay.string())
                .status,
            0);
  fs::remove(relay);
  run_result checked = run("check --browser edge");
  EXPECT_EQ(checked.status, 1) << output_of(checked);
  EXPECT_NE(output_of(checked).find("edge: problem: "), std::string::npos)
      << output_of(checked);
  EXPECT_NE(output_of(checked).find("does not exist"), std::string::npos)
      << output_of(checked);

  run_result refused = run(std::string("register --browser edge --extension-id ") +
                           chrome_id + " --relay " + relay.string());
  EXPECT_EQ(refused.status, 1) << output_of(refused);
  EXPECT_NE(output_of(refused).find("is not an executable file"), std::string::npos);
}

// Each misuse of the command line: status 2, one line on standard error that
// says what is wrong and points at --help, nothing else, and nothing written.
TEST_F(RegisterCommand, UsageErrorsWriteNothing) {
  const std::vector<std::string> cases = {
      "",
      "install",
      "register --browser netscape --extension-id abcdefghijklmnopabcdefghijklmnop",
      "register --extension-id abcdefghijklmnopabcdefghijklmnoq",
      "register --extension-id ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP",
      "register --extension-id chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
      "register --firefox-id relay",
      "register --firefox-id *",
      "register --browser firefox --extension-id abcdefghijklmnopabcdefghijklmnop",
      "register",
      "register --extension-id",
      "check --verbose",
      "register --dir relative/dir --family chromium --extension-id "
      "abcdefghijklmnopabcdefghijklmnop",
      "register --dir /tmp/x --extension-id abcdefghijklmnopabcdefghijklmnop",
      "register --dir /tmp/x --family opera --extension-id "
      "abcdefghijklmnopabcdefghijklmnop",
      "register --family chromium --extension-id abcdefghijklmnopabcdefghijklmnop",
      "register --refresh --extension-id abcdefghijklmnopabcdefghijklmnop",
      "unregister --refresh",
      "register --system --browser org.chromium.Chromium --extension-id "
      "abcdefghijklmnopabcdefghijklmnop",
      "register --system --browser tor-browser --firefox-id relay@corvanthel.org",
      "check --dry-run",
      "register --json=1 --extension-id abcdefghijklmnopabcdefghijklmnop",
      "register --fix --extension-id abcdefghijklmnopabcdefghijklmnop",
      "unregister --yes",
      "check --yes",
      "check --fix --json",
      "check --fix=1",
      "register --browser all --browser chrome --extension-id "
      "abcdefghijklmnopabcdefghijklmnop",
  };
  for (const std::string& args : cases) {
    run_result result = run(args + " --relay " RELAY_TOOL);
    EXPECT_EQ(result.status, 2) << args << "\n" << output_of(result);
    EXPECT_EQ(result.out, "") << args;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << args << "\n"
                                                                       << result.err;
    EXPECT_TRUE(result.err.starts_with("corvanthel-register: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(" (see corvanthel-register --help)\n")) << result.err;
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace

namespace {

// The rows of a Markdown table whose header starts with head: each row's
// cells, trimmed, without the code quotes.
std::vector<std::vector<std::string>> markdown_rows(const std::string& text,
                                                    const std::string& head) {
  std::vector<std::vector<std::string>> rows;
  std::size_t at = text.find("\n" + head);
  if (at == std::string::npos) return rows;
  at = text.find('\n', text.find('\n', at + 1) + 1);  // past the header and its rule
  while (at != std::string::npos && at + 1 < text.size() && text[at + 1] == '|') {
    const std::size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 2, end - at - 2);
    std::vector<std::string> cells;
    std::size_t from = 0;
    for (std::size_t bar; (bar = line.find(" |", from)) != std::string::npos;
         from = bar + 2) {
      std::string cell = line.substr(from, bar - from);
      cell.erase(0, cell.find_first_not_of(' '));
      std::erase(cell, '`');
      cells.push_back(cell);
    }
    rows.push_back(cells);
    at = end;
  }
  return rows;
}

// The rows of a man page's tbl table (between .TS and .TE, after the format
// line ending in "."): tab-separated, with roff's escapes for "-" and fonts
// taken out.
// The FILES section of corvanthel-register(1) as rows of name, user folder
// and system folders: each entry is ".TP", ".B NAME", then its folders, one a
// line (".I PATH" or plain text) with ".br" between, the user's first; an
// entry with one line has no system folder ("none", as --list-browsers says).
std::vector<std::vector<std::string>> man_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  const std::size_t at = text.find("\n.SH FILES\n");
  if (at == std::string::npos) return rows;
  const std::size_t end = text.find("\n.SH ", at + 1);
  std::istringstream lines(text.substr(at, end - at));
  auto plain = [](std::string line) {
    for (const char* escape : {"\\:", "\\fB", "\\fI", "\\fR", "\\fP", "\\&"}) {
      for (std::size_t e; (e = line.find(escape)) != std::string::npos;)
        line.erase(e, std::strlen(escape));
    }
    for (std::size_t e; (e = line.find("\\-")) != std::string::npos;) line.erase(e, 1);
    return line;
  };
  std::vector<std::string> folders;
  auto close_entry = [&] {
    if (rows.empty() || folders.empty()) return;
    std::string system;
    for (std::size_t i = 1; i < folders.size(); ++i)
      system += (i > 1 ? ", " : "") + folders[i];
    rows.back().push_back(folders[0]);
    rows.back().push_back(system.empty() ? "none" : system);
    folders.clear();
  };
  bool in_entry = false, after_tp = false;
  for (std::string line; std::getline(lines, line);) {
    const bool tp = line == ".TP";
    if (tp) {
      close_entry();
      in_entry = false;
    } else if (after_tp && line.rfind(".B ", 0) == 0) {
      rows.push_back({plain(line.substr(3))});
      in_entry = true;
    } else if (in_entry && line == ".br") {
      continue;
    } else if (in_entry && line.rfind(".I ", 0) == 0) {
      folders.push_back(plain(line.substr(3)));
    } else if (in_entry && !line.empty() && line[0] != '.') {
      folders.push_back(plain(line));
    } else if (in_entry) {
      close_entry();
      in_entry = false;
    }
    after_tp = tp;
  }
  close_entry();
  return rows;
}

}  // namespace

// --list-browsers names every browser the command knows, with its folders
// and how each was verified; the table in docs/register.md says exactly that,
// row for row, and the man page's FILES section names the same folders.
TEST_F(RegisterCommand, TheBrowserTablesAreWhatListBrowsersPrints) {
  run_result listed = run("--list-browsers");
  ASSERT_EQ(listed.status, 0) << output_of(listed);
  std::vector<std::vector<std::string>> expected;
  std::istringstream lines(output_of(listed));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#", 0) == 0) continue;
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 5u) << line;
    expected.push_back(cells);
  }
  ASSERT_EQ(expected.size(), known_browsers().size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(expected[i][0], known_browsers()[i].name);

  const std::string reference = read_file(PROJECT_SOURCE_DIR "/docs/register.md");
  std::vector<std::vector<std::string>> table =
      markdown_rows(reference, "| browser | family | user folder |");
  for (std::vector<std::string>& row : table) {
    ASSERT_EQ(row.size(), 6u) << (row.empty() ? "" : row[0]);
    row.pop_back();  // the source cited
  }
  EXPECT_EQ(table, expected);

  // The man page names each browser with its folders (no family, no
  // verification).
  const std::string page =
      read_file(PROJECT_SOURCE_DIR "/packaging/man/corvanthel-register.1");
  std::vector<std::vector<std::string>> named;
  for (const std::vector<std::string>& row : expected) named.push_back({row[0], row[2], row[3]});
  const std::vector<std::vector<std::string>> pages = man_rows(page);
  EXPECT_EQ(pages.size(), named.size());
  for (std::size_t i = 0; i < pages.size() && i < named.size(); ++i) EXPECT_EQ(pages[i], named[i]);
}
