#include "tools/register/options.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "common/version.h"
#include "relay_default.h"
#include "tools/register/manifest.h"
#include "tools/register/places.h"

namespace fs = std::filesystem;

namespace {

// The lines of the usage that are no command's.
constexpr char usage_tail[] =
    "corvanthel-register --list-browsers\n"
    "corvanthel-register --help | --version\n";

// Before the browsers, which the catalog lists.
constexpr char help_head[] =
    "\n"
    "Registers corvanthel-relay as the browsers' native-messaging host\n"
    "org.corvanthel.relay, removes that registration, or checks it.\n"
    "\n"
    "  register      write the relay's manifest for each browser found here\n"
    "                (listed as it goes), for the ids of its kind, added to\n"
    "                those already in its manifest (unregister drops them)\n"
    "  --refresh     rewrite every manifest this command wrote with the current\n"
    "                relay, keeping the ids in each (and refresh Flatpak copies\n"
    "                and make their socket grants read-only)\n"
    "  unregister    remove the manifests this command wrote, the relay copies it\n"
    "                made for Flatpak apps, and the folders it made, once empty\n"
    "  check         say, browser by browser, whether the relay would work there\n"
    "                (manifest, policies, a ping through the relay as the browser\n"
    "                starts it), and the command that fixes each problem\n"
    "  --system      every user's folders instead of this user's (as root); the\n"
    "                relay and the folders above it must then belong to root\n"
    "  --browser B   only browser B (repeatable); \"all\" for every known one\n";
// The Firefox family's notes, then the snaps.
constexpr char help_snaps[] =
    "                  (Zen reads Firefox's folders and is found by ~/.zen;\n"
    "                  Thunderbird reads them too: register firefox)\n"
    "                  (tor-browser: torbrowser-launcher's bundle; another\n"
    "                  bundle with --dir BUNDLE --family firefox)\n"
    "                Snaps: firefox-snap (Firefox asks the WebExtensions portal,\n"
    "                  which reads ~/.mozilla: its pref\n"
    "                  widget.use-xdg-desktop-portal.native-messaging must be 1 or 2)\n"
    "                  chromium-snap chrome-snap (cannot start any host: check says\n"
    "                  what to use instead; nothing is written)\n";
// After the Flatpak apps.
constexpr char help_tail[] =
    "                A Flatpak app gets a copy of the relay in ~/.var/app/APP_ID\n"
    "                and the grant of the daemon's socket folder only, read-only:\n"
    "                  flatpak override --user --filesystem=xdg-run/corvanthel:ro APP_ID\n"
    "                The sandbox cannot start the daemon: it must already run.\n"
    "                A Flatpak Firefox whose profile has that pref on asks the\n"
    "                portal instead: it also gets the host's ~/.mozilla manifest.\n"
    "  --dir DIR --family chromium|firefox\n"
    "                another browser's manifest folder (repeatable --dir), or\n"
    "                a Tor Browser bundle's folder\n"
    "  --extension-id ID  a Chromium-family extension id (32 letters a-p)\n"
    "  --firefox-id ID    a Firefox add-on id (name@domain or {uuid})\n"
    "                check: whether the browser lets that extension in; without,\n"
    "                every id its manifests allow (one it hides included)\n"
    "  --relay PATH  the relay (default: corvanthel-relay beside this command)\n"
    "  --dry-run     say what would be done; change nothing\n"
    "  --json        check's report as one JSON object; register's and\n"
    "                unregister's lines as a JSON object each\n"
    "  --fix         check, then run the fixes that need neither root nor a\n"
    "                guess (asking first on a terminal), then check again\n"
    "  --yes         with --fix: run them without asking\n"
    "  --list-browsers  every known browser, its folders and how each was\n"
    "                verified (real browser here, browser's sources or\n"
    "                documentation, third-party evidence, not verified)\n"
    "\n"
    "Only manifests this command wrote are ever rewritten or removed, never\n"
    "through a symbolic link.\n"
    "\n"
    "Exit status: 0 done (check: every selected browser would work), 1 a problem\n"
    "(each is said on its own line), 2 a usage error.\n";

// names after head, wrapped before column 80 under the option's words.
std::string help_list(const std::string& head, const std::vector<const char*>& names) {
  std::string text, line = std::string(16, ' ') + head;
  for (const char* name : names) {
    if (line.size() + 1 + std::strlen(name) >= 80) {
      text += line + "\n";
      line = std::string(17, ' ');
    }
    line += std::string(" ") + name;
  }
  return text + line + "\n";
}

// The catalog's browsers of kind (and of family, for a native one).
std::vector<const char*> names_of(browser_kind kind, browser_family family) {
  std::vector<const char*> names;
  for (const browser_info& browser : known_browsers())
    if (browser.kind == kind && (kind != browser_kind::native || browser.family == family))
      names.push_back(browser.name);
  return names;
}

std::string help_text() {
  using enum browser_kind;
  return help_head + help_list("Chromium family:", names_of(native, browser_family::chromium)) +
         help_list("Firefox family:", names_of(native, browser_family::firefox)) + help_snaps +
         help_list("Flatpak apps, by app id:", names_of(flatpak, browser_family::chromium)) +
         help_tail;
}

}  // namespace

int usage_error(const std::string& message) {
  std::cerr << "corvanthel-register: " << message << " (see corvanthel-register --help)\n";
  return 2;
}

const command* find_command(std::span<const command> commands, std::string_view name) {
  for (const command& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

std::string usage_of(std::span<const command> commands) {
  std::string lines;
  for (const command& c : commands) lines += c.usage;
  lines += usage_tail;
  // "usage: " before the first command, its width of blanks before the others.
  std::string text;
  for (const std::string& line : pieces_of(lines, '\n')) {
    if (line.rfind("corvanthel-register ", 0) == 0)
      text += text.empty() ? "usage: " : "       ";
    text += line + "\n";
  }
  return text;
}

namespace {

// --help, --version and --list-browsers, which take the whole command line:
// their exit status, or -1 when none was given.
int answered_at_once(int argc, char** argv, std::span<const command> commands) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << usage_of(commands) << help_text();
      return 0;
    }
    if (arg == "--version") {
      std::cout << "corvanthel-register " << host_version << "\n" << host_licence;
      return 0;
    }
  }
  if (argc < 2 || std::string_view(argv[1]) != "--list-browsers") return -1;
  if (argc > 2) return usage_error("--list-browsers takes nothing else");
  std::cout << "# browser\tfamily\tuser folder\tsystem folder (--system)\tverified\n";
  for (const browser_info& browser : known_browsers())
    std::cout << list_line(browser) << "\n";
  return 0;
}

// What the options give beside opts: the --dir folders and their --family.
struct dir_options {
  std::vector<std::string> dirs;
  std::optional<browser_family> family;
};

// Each option that has a value takes it, into opts or d: "" when done, else
// what is wrong with it.
using taker = std::string (*)(const std::string& value, options& opts, dir_options& d);

std::string take_browser(const std::string& value, options& opts, dir_options&) {
  if (value == "all") {
    opts.all = true;
    return "";
  }
  const browser_info* browser = find_browser(value);
  if (browser == nullptr) return "unknown browser \"" + value + "\"";
  if (!listed_in(browser, opts.browsers)) opts.browsers.push_back(browser);
  return "";
}

std::string take_extension_id(const std::string& value, options& opts, dir_options&) {
  if (!valid_extension_id(browser_family::chromium, value))
    return "bad extension id \"" + value + "\": 32 letters a-p expected";
  opts.extension_ids.push_back(value);
  return "";
}

std::string take_firefox_id(const std::string& value, options& opts, dir_options&) {
  if (!valid_extension_id(browser_family::firefox, value))
    return "bad Firefox add-on id \"" + value + "\": name@domain or {uuid} expected";
  opts.firefox_ids.push_back(value);
  return "";
}

std::string take_dir(const std::string& value, options&, dir_options& d) {
  if (value.empty() || value[0] != '/') return "--dir needs an absolute path";
  d.dirs.push_back(fs::path(value).lexically_normal().string());
  if (d.dirs.back().size() > 1 && d.dirs.back().back() == '/') d.dirs.back().pop_back();
  return "";
}

std::string take_family(const std::string& value, options&, dir_options& d) {
  if (value != "chromium" && value != "firefox") return "--family is chromium or firefox";
  d.family = value == "chromium" ? browser_family::chromium : browser_family::firefox;
  return "";
}

std::string take_relay(const std::string& value, options& opts, dir_options&) {
  if (value.empty()) return "--relay needs a path";
  opts.relay = value;
  return "";
}

// The options that have a value, one row an option.
struct valued_option {
  std::string_view name;
  taker take;
};
constexpr valued_option valued_options[] = {
    {"--browser", take_browser}, {"--extension-id", take_extension_id},
    {"--firefox-id", take_firefox_id}, {"--relay", take_relay},
    {"--dir", take_dir}, {"--family", take_family},
};

// The options that are a flag, one row an option.
struct flag_option {
  std::string_view name;
  bool options::*flag;
};
constexpr flag_option flag_options[] = {
    {"--system", &options::system}, {"--refresh", &options::refresh},
    {"--dry-run", &options::dry_run}, {"--json", &options::json},
    {"--fix", &options::fix}, {"--yes", &options::yes},
};

template <typename Row, std::size_t N>
const Row* row_named(const Row (&rows)[N], std::string_view name) {
  for (const Row& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

// Takes argv[i], and its value when it has one (i then at the value): -1
// when done, else the usage error's status.
int take_argument(int argc, char** argv, int& i, options& opts, dir_options& d) {
  std::string arg = argv[i];
  std::string value;
  const std::size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
  if (eq != std::string::npos) {
    value = arg.substr(eq + 1);
    arg.resize(eq);
  }
  const flag_option* flag = row_named(flag_options, arg);
  if (flag != nullptr && eq == std::string::npos) {
    opts.*(flag->flag) = true;
    return -1;
  }
  const valued_option* option = row_named(valued_options, arg);
  if (option == nullptr) return usage_error("unknown option \"" + std::string(argv[i]) + "\"");
  if (eq == std::string::npos) {
    if (i + 1 >= argc) return usage_error(arg + " needs a value");
    value = argv[++i];
  }
  if (const std::string wrong = option->take(value, opts, d); !wrong.empty())
    return usage_error(wrong);
  return -1;
}

// What is wrong with --dir, --family and --browser together; "" when nothing is.
std::string misfit_of_browsers(const options& opts, const dir_options& d) {
  if (!d.dirs.empty() && !d.family) return "--dir needs --family chromium|firefox";
  if (d.dirs.empty() && d.family) return "--family goes with --dir";
  if (opts.all && !opts.browsers.empty())
    return "--browser all names every browser already";
  return "";
}

// What is wrong with --refresh and --dry-run here; "" when nothing is.
std::string misfit_of_writing(const options& opts) {
  if (opts.refresh && opts.command != "register") return "--refresh goes with register";
  if (opts.refresh && (!opts.extension_ids.empty() || !opts.firefox_ids.empty()))
    return "--refresh keeps the ids already in each manifest";
  if (opts.dry_run && opts.command == "check")
    return "check changes nothing: --dry-run is for register and unregister";
  return "";
}

// What is wrong with --fix and --yes here; "" when nothing is.
std::string misfit_of_fixing(const options& opts) {
  if ((opts.fix || opts.yes) && opts.command != "check")
    return std::string(opts.fix ? "--fix" : "--yes") + " goes with check";
  if (opts.yes && !opts.fix) return "--yes goes with --fix";
  if (opts.fix && opts.json) return "--fix writes two reports: not with --json";
  return "";
}

// What is wrong with the browsers named for --system; "" when nothing is.
std::string misfit_of_system(const options& opts) {
  if (!opts.system) return "";
  for (const browser_info* b : opts.browsers) {
    if (is_flatpak(*b))
      return std::string(b->name) + " is a Flatpak app: it has no system-wide folder";
    if (b->system_dir[0] == '\0') return describe(no_folder::no_system, *b);
  }
  return "";
}

// What is wrong with the options together, the first said; "" when nothing is.
std::string misfit(const options& opts, const dir_options& d) {
  for (const std::string& wrong : {misfit_of_browsers(opts, d), misfit_of_writing(opts),
                                   misfit_of_fixing(opts), misfit_of_system(opts)})
    if (!wrong.empty()) return wrong;
  return "";
}

// Each --dir as a custom browser of its family.
void add_dirs(options& opts, const dir_options& d) {
  for (const std::string& dir : d.dirs) {
    // A Tor Browser bundle stands for the manifest folder inside it.
    const std::string tor =
        *d.family == browser_family::firefox ? tor_bundle_manifest_dir(dir) : "";
    opts.custom_text.push_back(tor.empty() ? dir : tor);
    const char* text = opts.custom_text.back().c_str();
    opts.custom.push_back(custom_browser(text, *d.family));
    opts.browsers.push_back(&opts.custom.back());
  }
}

}  // namespace

int parse(int argc, char** argv, options& opts, std::span<const command> commands) {
  if (const int status = answered_at_once(argc, argv, commands); status >= 0)
    return status;
  if (argc < 2) return usage_error("no command given");
  opts.command = argv[1];
  if (find_command(commands, opts.command) == nullptr)
    return usage_error("unknown command \"" + opts.command + "\"");
  dir_options d;
  for (int i = 2; i < argc; ++i)
    if (const int status = take_argument(argc, argv, i, opts, d); status >= 0) return status;
  if (const std::string wrong = misfit(opts, d); !wrong.empty())
    return usage_error(wrong);
  add_dirs(opts, d);
  return -1;
}

const std::vector<std::string>& ids_for(const options& opts,
                                        const browser_info& browser) {
  return browser.family == browser_family::chromium ? opts.extension_ids
                                                    : opts.firefox_ids;
}

std::string relay_path(const options& opts) {
  if (opts.relay) return fs::absolute(*opts.relay).lexically_normal().string();
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path beside = self.parent_path() / "corvanthel-relay";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  const std::string built = relay_built_in_tree();
  if (!built.empty()) return built;
  return relay_default_path;
}

std::string built_standin() { return standin_built_in_tree(); }

std::vector<const browser_info*> chosen(const options& opts) {
  if (!opts.browsers.empty()) return opts.browsers;
  std::vector<const browser_info*> all;
  for (const browser_info& browser : known_browsers()) {
    if (opts.system && browser.system_dir[0] == '\0') continue;
    all.push_back(&browser);
  }
  return all;
}

std::vector<base_folder> bases_in_use(const options& opts) {
  std::vector<base_folder> bases;
  bool home_used = opts.browsers.empty() || opts.all;
  for (const browser_info* browser : opts.browsers)
    home_used = home_used || !is_custom(*browser);
  if (!opts.system && home_used) {
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "CHROME_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const std::string path = absolute_variable(name);
      if (!path.empty()) bases.push_back({name, path});
    }
  }
  // The daemon's socket, and where sandboxes keep their runtime folders.
  if (opts.command == "check") {
    const std::string runtime = absolute_variable("XDG_RUNTIME_DIR");
    if (!runtime.empty()) bases.push_back({"XDG_RUNTIME_DIR", runtime});
  }
  for (const browser_info* browser : opts.browsers)
    if (is_custom(*browser)) bases.push_back({"--dir", browser->system_dir});
  return bases;
}
