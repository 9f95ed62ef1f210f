#include "tools/register/browsers.h"
#include "tools/register/findings.h"
#include "tools/register/manifest.h"
#include "tools/register/places.h"
#include "tools/register/register_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

constexpr char chrome_id[] = "abcdefghijklmnopabcdefghijklmnop";

struct id_case {
  browser_family family;
  std::string id;
  bool valid;
};

void PrintTo(const id_case& c, std::ostream* out) { *out << c.id; }

class ExtensionId : public testing::TestWithParam<id_case> {};

TEST_P(ExtensionId, IsValidatedPerFamily) {
  const id_case& c = GetParam();
  EXPECT_EQ(valid_extension_id(c.family, c.id), c.valid) << c.id;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionId,
    testing::Values(
        id_case{browser_family::chromium, chrome_id, true},
        id_case{browser_family::chromium, "pppppppppppppppppppppppppppppppp", true},
        id_case{browser_family::chromium, "abcdefghijklmnopabcdefghijklmno", false},
        id_case{browser_family::chromium, "abcdefghijklmnopabcdefghijklmnopa", false},
        id_case{browser_family::chromium, "qbcdefghijklmnopabcdefghijklmnop", false},
        id_case{browser_family::chromium, "Abcdefghijklmnopabcdefghijklmnop", false},
        id_case{browser_family::chromium, "*", false},
        id_case{browser_family::chromium, "relay@corvanthel.org", false},
        id_case{browser_family::firefox, "relay@corvanthel.org", true},
        id_case{browser_family::firefox, "@corvanthel", true},
        id_case{browser_family::firefox, "{0f8d3c2a-1b2c-4d5e-8f90-a1b2c3d4e5f6}", true},
        id_case{browser_family::firefox, "{0f8d3c2a-1b2c-4d5e-8f90-a1b2c3d4e5f}", false},
        id_case{browser_family::firefox, "0f8d3c2a-1b2c-4d5e-8f90-a1b2c3d4e5f6", false},
        id_case{browser_family::firefox, "relay", false},
        id_case{browser_family::firefox, "relay@", false},
        id_case{browser_family::firefox, "*@corvanthel.org", false},
        id_case{browser_family::firefox, "re lay@corvanthel.org", false},
        id_case{browser_family::firefox, chrome_id, false},
        id_case{browser_family::firefox, "{0F8D3C2A-1B2C-4D5E-8F90-A1B2C3D4E5F6}", true},
        id_case{browser_family::firefox, "{0f8d3c2a-1b2c-4d5e-8f90-a1b2c3d4e5f6}x", false},
        id_case{browser_family::firefox, "{0f8d3c2a-1b2c-4d5e-8f90-a1b2c3d4e5fg}", false},
        id_case{browser_family::firefox, "{0f8d3c2a+1b2c-4d5e-8f90-a1b2c3d4e5f6}", false},
        id_case{browser_family::firefox, "relay@corvanthel@org", false},
        id_case{browser_family::firefox, "re.lay_-1@corvanthel.org", true},
        // 255 bytes at most.
        id_case{browser_family::firefox, std::string(240, 'x') + "@corvanthel.org", true},
        id_case{browser_family::firefox, std::string(241, 'x') + "@corvanthel.org", false}));

TEST(UserManifestDir, FollowsEachBrowsersConvention) {
  const browser_info& chromium = *find_browser("chromium");
  const browser_info& firefox = *find_browser("firefox");
  EXPECT_EQ(user_manifest_dir(chromium, "/home/ann", nullptr),
            "/home/ann/.config/chromium/NativeMessagingHosts");
  EXPECT_EQ(user_manifest_dir(*find_browser("brave"), "/home/ann", ""),
            "/home/ann/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts");
  EXPECT_EQ(user_manifest_dir(chromium, "/home/ann", "/cfg"),
            "/cfg/chromium/NativeMessagingHosts");
  EXPECT_EQ(user_manifest_dir(chromium, "/home/ann", "cfg"),
            "/home/ann/.config/chromium/NativeMessagingHosts");
  EXPECT_EQ(user_manifest_dir(firefox, "/home/ann", "/cfg"),
            "/home/ann/.mozilla/native-messaging-hosts");
  EXPECT_EQ(user_manifest_dir(firefox, nullptr, nullptr), "");
  EXPECT_EQ(user_manifest_dir(chromium, "relative", nullptr), "");
  EXPECT_EQ(find_browser("netscape"), nullptr);
}

// A manifest of ours, sound as written, and one defect at a time.
struct defect_case {
  const char* label;
  browser_family family;
  void (*spoil)(json&);
  const char* problem;  // a piece of the one problem expected, or "" for none
};

void PrintTo(const defect_case& c, std::ostream* out) { *out << c.label; }

class ManifestProblems : public testing::TestWithParam<defect_case> {};

TEST_P(ManifestProblems, NameTheDefect) {
  const defect_case& c = GetParam();
  std::vector<std::string> ids = {
      c.family == browser_family::chromium ? chrome_id : "relay@corvanthel.org"};
  json manifest = make_manifest(c.family, "/bin/sh", ids);
  c.spoil(manifest);
  std::vector<std::string> problems;
  for (const manifest_problem& p : manifest_problems(manifest, c.family, host_name()))
    problems.push_back(describe(p));
  if (c.problem[0] == '\0') {
    EXPECT_TRUE(problems.empty()) << problems.front();
  } else {
    ASSERT_EQ(problems.size(), 1u) << c.label;
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestProblems,
    testing::Values(
        defect_case{"chromium sound", browser_family::chromium, [](json&) {}, ""},
        defect_case{"firefox sound", browser_family::firefox, [](json&) {}, ""},
        defect_case{"name", browser_family::chromium,
                    [](json& m) { m["name"] = "org.corvanthel.other"; },
                    "differs from the file name"},
        defect_case{"no name", browser_family::chromium, [](json& m) { m.erase("name"); },
                    "no \"name\""},
        defect_case{"relative", browser_family::chromium,
                    [](json& m) { m["path"] = "bin/sh"; }, "not absolute"},
        defect_case{"missing", browser_family::firefox,
                    [](json& m) { m["path"] = "/nonexistent/corvanthel-relay"; },
                    "does not exist"},
        defect_case{"not executable", browser_family::chromium,
                    [](json& m) { m["path"] = "/etc/passwd"; }, "not an executable file"},
        defect_case{"a folder", browser_family::chromium,
                    [](json& m) { m["path"] = "/usr/bin"; }, "not an executable file"},
        defect_case{"type", browser_family::chromium,
                    [](json& m) { m["type"] = "socket"; }, "\"type\""},
        defect_case{
            "wildcard origin", browser_family::chromium,
            [](json& m) { m["allowed_origins"].push_back("chrome-extension://*/"); },
            "wildcard"},
        defect_case{"no slash", browser_family::chromium,
                    [](json& m) {
                      m["allowed_origins"] = {std::string("chrome-extension://") +
                                              chrome_id};
                    },
                    "malformed entry"},
        defect_case{"empty origins", browser_family::chromium,
                    [](json& m) { m["allowed_origins"] = json::array(); },
                    "no \"allowed_origins\""},
        defect_case{"firefox key in chrome", browser_family::chromium,
                    [](json& m) {
                      m["allowed_extensions"] = m["allowed_origins"];
                      m.erase("allowed_origins");
                    },
                    "no \"allowed_origins\""},
        defect_case{"wildcard add-on", browser_family::firefox,
                    [](json& m) { m["allowed_extensions"] = {"*"}; }, "wildcard"},
        defect_case{"number add-on", browser_family::firefox,
                    [](json& m) { m["allowed_extensions"].push_back(7); },
                    "malformed entry 7"},
        defect_case{"firefox description", browser_family::firefox,
                    [](json& m) { m.erase("description"); }, "no \"description\""},
        defect_case{"chromium description", browser_family::chromium,
                    [](json& m) { m.erase("description"); }, ""}));

TEST(Manifest, OursIsRecognisedByNameAndDescription) {
  json ours =
      make_manifest(browser_family::chromium, "/usr/bin/corvanthel-relay", {chrome_id});
  EXPECT_TRUE(written_by_us(ours));
  EXPECT_EQ(ours["allowed_origins"],
            json({std::string("chrome-extension://") + chrome_id + "/"}));
  EXPECT_EQ(allowed_ids(ours, browser_family::chromium),
            std::vector<std::string>{chrome_id});

  json other = ours;
  other["description"] = "another tool's host";
  EXPECT_FALSE(written_by_us(other));
  EXPECT_FALSE(written_by_us(json::array()));

  EXPECT_EQ(host_name(), ours["name"]);
  EXPECT_TRUE(
      manifest_problems(json::array(), browser_family::firefox, host_name()).size() == 1);
}

// Depth is counted over arrays and objects, outside strings; at the bound a
// manifest is still read.
TEST(Manifest, DepthIsBoundedWithoutWalkingTheText) {
  struct row {
    std::string text;
    bool deeper;
  };
  const std::string deepest =
      std::string(manifest_depth_limit, '[') + std::string(manifest_depth_limit, ']');
  const std::vector<row> rows = {
      {"{}", false},
      {deepest, false},
      {"[" + deepest + "]", true},
      {"{\"a\":" + std::string(manifest_depth_limit, '{') + "}", true},
      {"[\"" + std::string(1000, '[') + "\"]", false},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", false},
      {std::string(1000000, '['), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 80));
    EXPECT_EQ(nests_deeper_than(r.text, manifest_depth_limit), r.deeper);
  }
}

TEST(Manifest, KnowsUtf8FromOtherBytes) {
  struct row {
    std::string text;
    bool valid;
  };
  const std::vector<row> rows = {
      {"/home/ann/bin/corvanthel-relay", true},
      {"/home/ren\xc3\xa9" "e", true},           // é
      {"/\xe2\x82\xac/\xf0\x9f\x98\x80", true},  // a euro sign, an emoji
      {"/home/ren\xe9" "e", false},              // Latin-1
      {"/\xc0\xaf", false},                   // an overlong "/"
      {"/\xed\xa0\x80", false},               // a surrogate
      {"/\xf4\x90\x80\x80", false},           // past U+10FFFF
      {"/\xe2\x82", false},                   // cut short
      {"/\xff", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(valid_utf8(r.text), r.valid);
  }
}

}  // namespace

namespace {

// What a fix that needs root says, worked out in a child of the given user
// whose PATH holds only folder.
std::string as_root_for(uid_t uid, const std::string& folder) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(1);
    setenv("PATH", folder.c_str(), 1);
    const std::string said = render(as_root(fix::command({"chmod", "go-w", "/a/My Apps"})));
    if (write(out[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(1);
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "child failed";
}

}  // namespace

// sudo only where it is needed and can be had: never for root, and said in
// words where there is no sudo to run.
TEST(Fix, AsRootOnlyWhereNeededAndHad) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user too";
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/as-root-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path with = fs::path(pattern) / "with-sudo", without = fs::path(pattern) / "without";
  fs::create_directories(with);
  fs::create_directories(without);
  std::ofstream(with / "sudo") << "#!/bin/sh\nexec \"$@\"\n";
  for (const fs::path& p : {fs::path(pattern), with, without})
    fs::permissions(p, fs::perms(0755));
  fs::permissions(with / "sudo", fs::perms(0755));
  struct row {
    uid_t uid;
    fs::path path;
    std::string said;
  };
  const row rows[] = {
      {0, with, "chmod go-w '/a/My Apps'"},
      {65534, with, "sudo chmod go-w '/a/My Apps'"},
      {65534, without, "as root: chmod go-w '/a/My Apps'"},
  };
  for (const row& r : rows) EXPECT_EQ(as_root_for(r.uid, r.path.string()), r.said) << r.uid;
  fs::remove_all(pattern);
}

namespace {

// The JSON type a fact is written as, as the schema spells it.
json schema_type(fact what) {
  switch (what) {
    case fact::path:
    case fact::other:
    case fact::detail:
      return {{"type", "string"}};
    case fact::count:
      return {{"type", "integer"}};
    case fact::system:
    case fact::foreign:
    case fact::through_relay:
      return {{"type", "boolean"}};
    case fact::ids:
      return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case fact::exposure:
      return {{"$ref", "#/$defs/exposure"}};
    case fact::refused:
      return {{"$ref", "#/$defs/refusal"}};
  }
  return nullptr;
}

// A kind as the code has it: its name and each fact's name and JSON type.
struct schema_kind {
  std::string name;
  std::vector<std::pair<std::string, json>> facts;
};

// The schema's kinds are exactly the code's, each with exactly its facts,
// each of its type, all required; and a line is one of them.
void expect_schema_lists(const json& schema, const std::vector<schema_kind>& code) {
  const json& kinds = schema["$defs"]["kinds"];
  json listed = json::array();
  for (const schema_kind& row : code) {
    listed.push_back(row.name);
    ASSERT_TRUE(kinds.contains(row.name)) << row.name << " is not in the schema";
    const json& def = kinds[row.name];
    json properties = {{"kind", {{"const", row.name}}}};
    json required = json::array();
    for (const auto& [name, type] : row.facts) {
      EXPECT_FALSE(properties.contains(name)) << row.name << ": " << name << " twice";
      properties[name] = type;
      required.push_back(name);
    }
    EXPECT_EQ(def["properties"], properties) << row.name;
    EXPECT_EQ(def.value("required", json::array()), required) << row.name;
    EXPECT_EQ(def["unevaluatedProperties"], false) << row.name;
  }
  std::set<std::string> in_schema, in_code;
  for (const auto& [name, def] : kinds.items()) in_schema.insert(name);
  for (const json& name : listed) in_code.insert(name.get<std::string>());
  EXPECT_EQ(in_schema, in_code) << "the schema's kinds and the code's";
  json one_of = json::array();
  for (const json& name : listed)
    one_of.push_back({{"$ref", "#/$defs/kinds/" + name.get<std::string>()}});
  EXPECT_EQ(schema["$defs"]["line"]["oneOf"], one_of);
  EXPECT_EQ(schema["$defs"]["line"]["properties"]["kind"]["enum"], listed);
}

// Every kind the code can emit is in the schema, with exactly its facts,
// each of its type, all required; the schema has no kind the code lacks.
TEST(ReportSchema, ListsEveryKindWithItsFacts) {
  std::ifstream in(REGISTER_SOURCE_DIR "/check-report.schema.json");
  const json schema = json::parse(in, nullptr, false);
  ASSERT_TRUE(schema.is_object()) << "check-report.schema.json is not JSON";
  EXPECT_EQ(schema["properties"]["schema"]["const"], report_schema);
  std::vector<schema_kind> code;
  for (const finding_kind kind : every_finding_kind()) {
    const kind_facts row = facts_of(kind);
    ASSERT_NE(std::string(row.name), "") << static_cast<int>(kind);
    schema_kind listed{row.name, {}};
    for (const named_fact& each : row.facts) listed.facts.emplace_back(each.name, schema_type(each.what));
    code.push_back(std::move(listed));
  }
  expect_schema_lists(schema, code);
}

// A kind's entry in the man page: its name, then its facts in italics, as
// the JSON has them (a row of facts_of, of a finding or a register line).
template <typename Row>
std::string man_entry(const Row& row) {
  std::string facts;
  for (const auto& each : row.facts)
    facts += (facts.empty() ? "" : ", ") + std::string("\\fI") + each.name + "\\fR";
  return std::string(".TP\n.B ") + row.name + "\n" + (facts.empty() ? "no facts" : facts) + "\n";
}

// The man page lists every kind with its facts, as the JSON report has them.
TEST(ReportSchema, TheManPageListsEveryKindWithItsFacts) {
  std::ifstream in(PROJECT_SOURCE_DIR "/packaging/man/corvanthel-register.1");
  const std::string page{std::istreambuf_iterator<char>(in), {}};
  ASSERT_NE(page.find(".SH CHECK REPORT"), std::string::npos);
  for (const finding_kind kind : every_finding_kind()) {
    const std::string entry = man_entry(facts_of(kind));
    EXPECT_NE(page.find(entry), std::string::npos) << entry;
  }
}

// A line as JSON: its kind, its facts by name, and a fix of commands also as
// argvs; a fix holding a sentence has no argv form.
TEST(ReportSchema, ALineCarriesItsKindFactsAndArgv) {
  finding f{.severity = level::problem, .kind = finding_kind::relay_exited,
            .path = "/r", .other = "/run/e", .detail = "boom", .count = 3};
  f.remedy = fix::command({"rm", "/a b"}).then({"true"});
  const json line = json_line(f);
  EXPECT_EQ(line["kind"], "relay_exited");
  EXPECT_EQ(line["relay"], "/r");
  EXPECT_EQ(line["endpoint"], "/run/e");
  EXPECT_EQ(line["exit_status"], 3);
  EXPECT_EQ(line["stderr"], "boom");
  EXPECT_EQ(line["fix"], "rm '/a b' && true");
  EXPECT_EQ(line["fix_argv"], json::parse(R"([["rm","/a b"],["true"]])"));
  f.remedy.said(" then restart");
  EXPECT_FALSE(json_line(f).contains("fix_argv"));
}

// The JSON type a fact of register's lines is written as, as the schema
// spells it.
json line_schema_type(said_fact what) {
  switch (what) {
    case said_fact::subject:
    case said_fact::path:
    case said_fact::other:
    case said_fact::why:
      return {{"type", "string"}};
    case said_fact::ids:
    case said_fact::names:
      return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case said_fact::flag:
      return {{"type", "boolean"}};
  }
  return nullptr;
}

// Every kind register and unregister can say is in their schema, with
// exactly its facts, each of its type, all required, and has words;
// the schema has no kind the code lacks.
TEST(LinesSchema, ListsEveryKindWithItsFacts) {
  std::ifstream in(REGISTER_SOURCE_DIR "/register-lines.schema.json");
  const json schema = json::parse(in, nullptr, false);
  ASSERT_TRUE(schema.is_object()) << "register-lines.schema.json is not JSON";
  EXPECT_EQ(schema["$defs"]["line_common"]["properties"]["schema"]["const"],
            register_lines_schema);
  std::vector<schema_kind> code;
  for (const said_kind kind : every_said_kind()) {
    const said_facts row = facts_of(kind);
    ASSERT_NE(std::string(row.name), "") << static_cast<int>(kind);
    EXPECT_NE(describe(said{.kind = kind, .why = "w"}), "") << row.name << " has no words";
    schema_kind listed{row.name, {}};
    for (const said_named& each : row.facts) listed.facts.emplace_back(each.name, line_schema_type(each.what));
    code.push_back(std::move(listed));
  }
  expect_schema_lists(schema, code);
}

// The man page lists every kind of register's lines with its facts.
TEST(LinesSchema, TheManPageListsEveryKindWithItsFacts) {
  std::ifstream in(PROJECT_SOURCE_DIR "/packaging/man/corvanthel-register.1");
  const std::string page{std::istreambuf_iterator<char>(in), {}};
  const std::size_t section = page.find(".SH REGISTER LINES");
  ASSERT_NE(section, std::string::npos);
  const std::string lines = page.substr(section, page.find("\n.SH ", section) + 1 - section);
  for (const said_kind kind : every_said_kind()) {
    const std::string entry = man_entry(facts_of(kind));
    EXPECT_NE(lines.find(entry), std::string::npos) << entry;
  }
}

// A line as JSON: its schema, kind, browser, facts by name and its text; as
// text, the browsers it names before its words.
TEST(LinesSchema, ALineCarriesItsKindFactsAndText) {
  const said line{.kind = said_kind::removed,
                  .subject = {"brave", "vivaldi"},
                  .path = "/etc/opt/chrome/native-messaging-hosts/x.json",
                  .names = {"brave", "vivaldi"}};
  const json object = json_line(line);
  EXPECT_EQ(object["schema"], register_lines_schema);
  EXPECT_EQ(object["kind"], "removed");
  EXPECT_EQ(object["browser"], "brave");
  EXPECT_EQ(object["browsers"], json({"brave", "vivaldi"}));
  EXPECT_EQ(object["path"], line.path);
  EXPECT_EQ(object["text"], "brave, vivaldi: removed " + line.path);
  EXPECT_EQ(text_line(line), object["text"]);
  const said whole{.kind = said_kind::absent, .names = {"chrome", "edge"}, .flag = true};
  EXPECT_EQ(text_line(whole),
            "skipped, not installed here (no program and no system folder): chrome, edge");
  EXPECT_FALSE(json_line(whole).contains("browser"));
  EXPECT_EQ(json_line(whole)["system"], true);
}

}  // namespace

