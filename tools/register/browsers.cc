#include "tools/register/browsers.h"


const char* family_name(browser_family family) {
  return family == browser_family::chromium ? "chromium" : "firefox";
}

const char* id_option(browser_family family) {
  return family == browser_family::chromium ? "--extension-id" : "--firefox-id";
}

// How each folder was verified is in docs/register.md.
const std::vector<browser_info>& known_browsers() {
  using enum browser_family;
  static constexpr char chrome_system[] = "/etc/opt/chrome/native-messaging-hosts";
  static constexpr char chrome_policies[] = "/etc/opt/chrome/policies/managed";
  static constexpr char edge_system[] = "/etc/opt/edge/native-messaging-hosts";
  static constexpr char edge_policies[] = "/etc/opt/edge/policies/managed";
  // Brave reads Chrome's system folder but policies of its own.
  static constexpr char brave_policies[] = "/etc/brave/policies/managed";
  static const std::vector<browser_info> browsers = {
      {.name = "chrome",
       .family = chromium,
       .user_dir = "google-chrome/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome/chrome"}},
      {.name = "chrome-beta",
       .family = chromium,
       .user_dir = "google-chrome-beta/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome-beta/chrome"}},
      {.name = "chrome-dev",
       .family = chromium,
       .user_dir = "google-chrome-unstable/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome-unstable/chrome"}},
      {.name = "chrome-canary",
       .family = chromium,
       .user_dir = "google-chrome-canary/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome-canary/chrome"}},
      // Its own branding: chrome_paths.cc gives it a system folder of its own.
      {.name = "chrome-for-testing",
       .family = chromium,
       .user_dir = "google-chrome-for-testing/NativeMessagingHosts",
       .system_dir = "/etc/opt/chrome_for_testing/native-messaging-hosts",
       .chrome_config_home = true,
       .policy_dir = "/etc/opt/chrome_for_testing/policies/managed"},
      {.name = "chromium",
       .family = chromium,
       .user_dir = "chromium/NativeMessagingHosts",
       .system_dir = "/etc/chromium/native-messaging-hosts",
       .chrome_config_home = true,
       .policy_dir = "/etc/chromium/policies/managed",
       .programs = {"/usr/lib/chromium/chromium",
                    "/usr/lib64/chromium-browser/chromium-browser",
                    "/usr/lib/chromium-browser/chromium-browser"},
       .user_evidence = evidence::real_browser,
       .system_evidence = evidence::real_browser},
      {.name = "brave",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser/NativeMessagingHosts",
       .system_dir = chrome_system,
       .policy_dir = brave_policies,
       .programs = {"/opt/brave.com/brave/brave"}},
      {.name = "brave-beta",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts",
       .system_dir = chrome_system,
       .policy_dir = brave_policies,
       .programs = {"/opt/brave.com/brave-beta/brave"}},
      {.name = "brave-dev",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser-Dev/NativeMessagingHosts",
       .system_dir = chrome_system,
       .policy_dir = brave_policies,
       .programs = {"/opt/brave.com/brave-dev/brave"}},
      {.name = "brave-nightly",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts",
       .system_dir = chrome_system,
       .policy_dir = brave_policies,
       .programs = {"/opt/brave.com/brave-nightly/brave"}},
      {.name = "edge",
       .family = chromium,
       .user_dir = "microsoft-edge/NativeMessagingHosts",
       .system_dir = edge_system,
       .chrome_config_home = true,
       .policy_dir = edge_policies,
       .programs = {"/opt/microsoft/msedge/msedge"},
       .user_evidence = evidence::documentation,
       .system_evidence = evidence::documentation},
      {.name = "edge-beta",
       .family = chromium,
       .user_dir = "microsoft-edge-beta/NativeMessagingHosts",
       .system_dir = edge_system,
       .chrome_config_home = true,
       .policy_dir = edge_policies,
       .programs = {"/opt/microsoft/msedge-beta/msedge"},
       .user_evidence = evidence::documentation,
       .system_evidence = evidence::documentation},
      {.name = "edge-dev",
       .family = chromium,
       .user_dir = "microsoft-edge-dev/NativeMessagingHosts",
       .system_dir = edge_system,
       .chrome_config_home = true,
       .policy_dir = edge_policies,
       .programs = {"/opt/microsoft/msedge-dev/msedge"},
       .user_evidence = evidence::documentation,
       .system_evidence = evidence::documentation},
      // Vivaldi points its system folder at Chrome's.
      {.name = "vivaldi",
       .family = chromium,
       .user_dir = "vivaldi/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = "/etc/vivaldi/policies/managed",
       .programs = {"/opt/vivaldi/vivaldi"}},
      {.name = "vivaldi-snapshot",
       .family = chromium,
       .user_dir = "vivaldi-snapshot/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = "/etc/vivaldi/policies/managed",
       .programs = {"/opt/vivaldi-snapshot/vivaldi-snapshot"}},
      {.name = "thorium",
       .family = chromium,
       .user_dir = "thorium/NativeMessagingHosts",
       .system_dir = "/etc/thorium/native-messaging-hosts",
       .chrome_config_home = true,
       .programs = {"/opt/chromium.org/thorium/thorium"},
       .user_evidence = evidence::third_party,
       .system_evidence = evidence::third_party},
      // Helium reads its own folders, then Chrome's, which programs that do
      // not know it write. It ships no fixed program: its profile folder
      // says it is here.
      {.name = "helium",
       .family = chromium,
       .user_dir = "net.imput.helium/NativeMessagingHosts",
       .system_dir = "/etc/chromium/native-messaging-hosts",
       .helium_config_home = true,
       .fallback_user_dir = "google-chrome/NativeMessagingHosts",
       .fallback_system_dir = chrome_system},
      // Opera documents Chrome's system folder; its user folder is Chromium's
      // rule applied to its profile folder, seen in no source.
      {.name = "opera",
       .family = chromium,
       .user_dir = "opera/NativeMessagingHosts",
       .system_dir = chrome_system,
       .programs = {"/usr/lib/x86_64-linux-gnu/opera/opera"},
       .user_evidence = evidence::unverified,
       .system_evidence = evidence::documentation},
      {.name = "firefox",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "/usr/lib/mozilla/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/mozilla/native-messaging-hosts",
       .config_profile_dir = "mozilla/firefox",
       // NixOS's wrapper runs a copy in its own store folder.
       .programs = {"/usr/lib/firefox/firefox", "/usr/lib64/firefox/firefox",
                    "/usr/lib/firefox-esr/firefox-esr", "/nix/store/*/lib/firefox/firefox"},
       .user_evidence = evidence::real_browser,
       .system_evidence = evidence::real_browser},
      // Zen keeps Firefox's manifest folders; its profiles say it is here.
      // Its builds are not made with HAVE_USR_LIB64_DIR: /usr/lib/mozilla
      // even where 64-bit libraries live in /usr/lib64.
      {.name = "zen",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "/usr/lib/mozilla/native-messaging-hosts",
       .profile_dir = ".zen"},
      // Thunderbird is Gecko under another name: its manifest folders are
      // Firefox's (nsXREDirProvider keeps ".mozilla" whatever the app).
      {.name = "thunderbird",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "/usr/lib/mozilla/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/mozilla/native-messaging-hosts",
       .profile_dir = ".thunderbird",
       .programs = {"/usr/lib/thunderbird/thunderbird", "/usr/lib64/thunderbird/thunderbird"}},
      {.name = "librewolf",
       .family = firefox,
       .user_dir = ".librewolf/native-messaging-hosts",
       .system_dir = "/usr/lib/librewolf/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/librewolf/native-messaging-hosts",
       .fallback_user_dir = ".mozilla/native-messaging-hosts",
       .fallback_system_dir = "/usr/lib/mozilla/native-messaging-hosts",
       .programs = {"/usr/share/librewolf/librewolf", "/usr/lib/librewolf/librewolf",
                    "/usr/lib64/librewolf/librewolf"},
       .user_evidence = evidence::documentation,
       .system_evidence = evidence::unverified},
      {.name = "waterfox",
       .family = firefox,
       .user_dir = ".waterfox/native-messaging-hosts",
       .system_dir = "/usr/lib/waterfox/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/waterfox/native-messaging-hosts",
       .programs = {"/usr/lib/waterfox/waterfox", "/usr/lib64/waterfox/waterfox",
                    "/opt/waterfox/waterfox"}},
      {.name = "floorp",
       .family = firefox,
       .user_dir = ".floorp/native-messaging-hosts",
       .system_dir = "/usr/lib/floorp/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/floorp/native-messaging-hosts",
       .programs = {"/usr/lib/floorp/floorp", "/usr/lib64/floorp/floorp",
                    "/opt/floorp/floorp"},
       .user_evidence = evidence::unverified,
       .system_evidence = evidence::unverified},
      {.name = "cachy-browser",
       .family = firefox,
       .user_dir = ".cachy/native-messaging-hosts",
       .system_dir = "/usr/lib/cachy-browser/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/cachy-browser/native-messaging-hosts",
       .programs = {"/usr/lib/cachy-browser/cachy-browser"}},
      // The bundle torbrowser-launcher unpacks below the XDG data folder;
      // another bundle is given with --dir. It reads no system folder of its
      // own.
      {.name = "tor-browser",
       .family = firefox,
       .user_dir = "torbrowser/tbb/x86_64/tor-browser/"
                   "Browser/TorBrowser/Data/Browser/.mozilla/native-messaging-hosts",
       .system_dir = "",
       .data_home = true,
       .profile_dir = "torbrowser/tbb/x86_64/tor-browser/Browser/TorBrowser/Data/Browser",
       .user_evidence = evidence::third_party,
       .system_evidence = evidence::unverified},
      // Mullvad Browser's bundle, unpacked in HOME as it comes; one elsewhere
      // is given with --dir. Its layout is Tor's with its own name.
      {.name = "mullvad-browser",
       .family = firefox,
       .user_dir = "mullvad-browser/Browser/MullvadBrowser/Data/Browser/"
                   ".mozilla/native-messaging-hosts",
       .system_dir = "",
       .profile_dir = "mullvad-browser/Browser/MullvadBrowser/Data/Browser",
       .user_evidence = evidence::unverified,
       .system_evidence = evidence::unverified},
      // Snaps. Firefox asks the WebExtensions portal, which reads the host's
      // folders; Chromium and Chrome snaps cannot start a host at all.
      {.name = "firefox-snap",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "/usr/lib/mozilla/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/mozilla/native-messaging-hosts",
       .snap_name = "firefox",
       .profiles_dir = ".mozilla/firefox",
       .kind = browser_kind::snap},
      {.name = "chromium-snap",
       .family = chromium,
       .user_dir = "chromium/NativeMessagingHosts",
       .system_dir = "",
       .snap_name = "chromium",
       .instead = "Debian's chromium package (Ubuntu's chromium-browser package only "
                  "installs the snap) or the Flatpak org.chromium.Chromium",
       .user_evidence = evidence::confinement,
       .system_evidence = evidence::confinement,
       .kind = browser_kind::snap},
      {.name = "chrome-snap",
       .family = chromium,
       .user_dir = "google-chrome/NativeMessagingHosts",
       .system_dir = "",
       .snap_name = "google-chrome",
       .instead = "Google's .deb (google-chrome-stable) or the Flatpak com.google.Chrome",
       .user_evidence = evidence::confinement,
       .system_evidence = evidence::confinement,
       .kind = browser_kind::snap},
      // Flatpak apps: HOME/.var/app/APP_ID holds the config base (Chromium
      // family) or the home (Firefox family) the sandboxed browser sees.
      {.name = "org.chromium.Chromium",
       .family = chromium,
       .user_dir = "chromium/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "org.chromium.Chromium",
       .user_evidence = evidence::real_browser,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "com.google.Chrome",
       .family = chromium,
       .user_dir = "google-chrome/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.google.Chrome",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "com.google.ChromeDev",
       .family = chromium,
       .user_dir = "google-chrome-unstable/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.google.ChromeDev",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "com.brave.Browser",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.brave.Browser",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "com.microsoft.Edge",
       .family = chromium,
       .user_dir = "microsoft-edge/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.microsoft.Edge",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "com.vivaldi.Vivaldi",
       .family = chromium,
       .user_dir = "vivaldi/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.vivaldi.Vivaldi",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "io.github.ungoogled_software.ungoogled_chromium",
       .family = chromium,
       .user_dir = "chromium/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "io.github.ungoogled_software.ungoogled_chromium",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "org.mozilla.firefox",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "org.mozilla.firefox",
       .profiles_dir = ".mozilla/firefox",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "io.gitlab.librewolf-community",
       .family = firefox,
       .user_dir = ".librewolf/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "io.gitlab.librewolf-community",
       .profiles_dir = ".librewolf",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "net.waterfox.waterfox",
       .family = firefox,
       .user_dir = ".waterfox/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "net.waterfox.waterfox",
       .profiles_dir = ".waterfox",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      {.name = "one.ablaze.floorp",
       .family = firefox,
       .user_dir = ".floorp/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "one.ablaze.floorp",
       .profiles_dir = ".floorp",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
      // Zen's Flatpak persists .zen alone: a manifest in its .mozilla reaches
      // the sandbox only once the user persists that folder too.
      {.name = "app.zen_browser.zen",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "",
       .persist = ".mozilla",
       .flatpak_app = "app.zen_browser.zen",
       .profiles_dir = ".zen",
       .user_evidence = evidence::packaging,
       .system_evidence = evidence::unverified,
       .kind = browser_kind::flatpak},
  };
  return browsers;
}

const char* evidence_name(evidence e) {
  switch (e) {
    case evidence::real_browser:
      return "real browser here";
    case evidence::sources:
      return "browser's sources";
    case evidence::documentation:
      return "browser's documentation";
    case evidence::packaging:
      return "app's packaging manifest";
    case evidence::confinement:
      return "snapd's confinement";
    case evidence::third_party:
      return "third-party evidence";
    case evidence::unverified:
      return "not verified";
  }
  return "";
}

// Where below HOME the browser keeps folder, when no variable moves it: a
// Flatpak app's config/ is its sandbox's XDG_CONFIG_HOME.
std::string below_home(const browser_info& browser, const char* folder) {
  const bool chromium = browser.family == browser_family::chromium;
  const std::string base =
      is_flatpak(browser)
          ? std::string(".var/app/") + browser.flatpak_app + (chromium ? "/config/" : "/")
      : chromium          ? ".config/"
      : browser.data_home ? ".local/share/"
                          : "";
  return base + folder;
}

std::string persist_command(const browser_info& browser) {
  if (browser.persist[0] == '\0') return "";
  return std::string("flatpak override --user --persist=") + browser.persist + " " +
         browser.flatpak_app;
}

std::string list_line(const browser_info& browser) {
  std::string user = "~/" + below_home(browser, browser.user_dir);
  if (browser.fallback_user_dir[0] != '\0')
    user += ", then ~/" + below_home(browser, browser.fallback_user_dir);
  if (browser.persist[0] != '\0') user += " (only with " + persist_command(browser) + ")";
  if (browser.instead[0] != '\0') user = "none (the snap cannot start a host)";
  std::string system = browser.system_dir[0] == '\0' ? "none" : browser.system_dir;
  if (browser.system_dir64[0] != '\0') system += std::string(", ") + browser.system_dir64;
  if (browser.fallback_system_dir[0] != '\0')
    system += std::string(", then ") + browser.fallback_system_dir;
  std::string verified = evidence_name(browser.user_evidence);
  if (browser.system_dir[0] != '\0' && browser.system_evidence != browser.user_evidence) {
    verified = std::string("user folder: ") + verified +
               "; system folder: " + evidence_name(browser.system_evidence);
  }
  return std::string(browser.name) + "\t" + family_name(browser.family) + "\t" + user +
         "\t" + system + "\t" + verified;
}

const browser_info* find_browser(std::string_view name) {
  for (const browser_info& browser : known_browsers()) {
    if (name == browser.name) return &browser;
  }
  return nullptr;
}

browser_info custom_browser(const char* dir, browser_family family) {
  return browser_info{.name = dir,
                      .family = family,
                      .user_dir = dir,
                      .system_dir = dir,
                      .kind = browser_kind::custom};
}
