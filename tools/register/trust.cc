#include "tools/register/trust.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/common.h"
#include "tools/register/host.h"

namespace fs = std::filesystem;

namespace {

// An absolute path from the environment, or "".
// The folder right below base that path lies in ("" when none); with
// prefix, only a folder whose name starts with it.
std::string child_of(const std::string& base, const std::string& path,
                     const std::string& prefix = "") {
  if (base.empty()) return "";
  const std::string below = base + "/" + prefix;
  if (path.compare(0, below.size(), below) != 0) return "";
  const std::size_t end = path.find('/', below.size());
  if (end == below.size() && prefix.empty()) return "";
  return path.substr(0, end);
}

// The folder a sandbox writes that path lies in, by its words alone.
std::string sandbox_folder_by_name(const std::string& path, const std::string& home,
                                   const std::string& runtime) {
  for (const std::string& found :
       {home.empty() ? "" : child_of(home + "/.var/app", path),
        home.empty() ? "" : child_of(home + "/snap", path),
        runtime.empty() ? "" : child_of(runtime + "/app", path),
        runtime.empty() ? "" : child_of(runtime, path, ".flatpak")}) {
    if (!found.empty()) return found;
  }
  return "";
}

std::string normal(const std::string& path) {
  return fs::path(path).lexically_normal().string();
}

std::string real(const std::string& path) {
  if (path.empty()) return "";
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  return error ? std::string() : resolved.string();
}

// What others may change at path itself (not the folders above it), by
// lstat: another owner than the reader or root, or a group or others' write.
bool others_may_write(const std::string& path, bool system) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  if (info.st_uid != 0 && (system || info.st_uid != geteuid())) return true;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !S_ISLNK(info.st_mode);
}

// The exposure's words with noun in place of "relay" for the file itself.
std::string exposure_words(const relay_exposure& e, const char* noun) {
  std::string words = describe(e);
  if (!e.folder && words.rfind("relay ", 0) == 0) words = noun + words.substr(5);
  return words;
}

// The rule for a base folder: judged at its deepest part that is there, or
// could be (a name too long for any folder has nothing in it to trust).
relay_exposure base_safety(const std::string& dir) {
  std::string at = dir;
  struct stat info {};
  while (at != "/" && lstat(at.c_str(), &info) != 0 &&
         (errno == ENOENT || errno == ENAMETOOLONG))
    at = parent_of(at);
  return relay_safety(at, false);
}

}  // namespace

trust_context trust_context::current() {
  return {.user = geteuid(),
          .home = absolute_variable("HOME"),
          .runtime = absolute_variable("XDG_RUNTIME_DIR")};
}

std::string describe(const refusal& why) {
  using enum refusal::kind;
  const char* noun = why.manifest ? "manifest" : "relay";
  switch (why.what) {
    case none:
      return "";
    case sandbox_writes:
      if (why.other.find("/.var/app/") != std::string::npos)
        return std::string(noun) + " " + why.path + " lies in the Flatpak app folder " +
               why.other + ", which its sandbox can write";
      return std::string(noun) + " " + why.path + " lies in " + why.other +
             ", which a sandbox can write";
    case others_can_change:
      return exposure_words(why.exposure, noun);
    case not_the_copy:
      return "the sandbox's manifest names " + why.path + ", not the relay copy " +
             why.other;
    case copy_differs:
      return "the relay copy " + why.path + " differs from " + why.other +
             " (replaced from inside the sandbox?)";
    case copy_unchecked:
      return "the relay copy " + why.path + " cannot be compared with " + why.other +
             " (" + why.detail + ")";
    case base_not_roots:
      return why.detail + " " + why.path + " must be root's, but " +
             describe(why.exposure);
    case not_utf8:
      return why.detail + " " + why.path + " is not valid UTF-8";
  }
  return "";
}

std::string sandbox_folder(const std::string& path, const trust_context& who) {
  if (path.empty()) return "";
  std::string found =
      sandbox_folder_by_name(normal(path), normal(who.home), normal(who.runtime));
  // Where it leads counts as much as its name: a link out of a sandbox's
  // folder, or one into it from a folder of the user's.
  if (found.empty())
    found = sandbox_folder_by_name(real(path), real(who.home), real(who.runtime));
  return found;
}

start_verdict may_start(const start_request& asked, const trust_context& who) {
  using enum refusal::kind;
  start_verdict verdict;
  refusal& why = verdict.why;
  if (!asked.flatpak_app_dir.empty()) {
    // The sandbox writes the manifest and everything it could name: only the
    // copy made there counts, and only by its bytes.
    const std::string copy = flatpak_relay_copy(asked.flatpak_app_dir);
    if (asked.program != copy) {
      if (std::string folder = sandbox_folder(asked.program, who); !folder.empty()) {
        why = {.what = sandbox_writes, .path = asked.program, .other = folder};
      } else {
        why = {.what = not_the_copy, .path = asked.program, .other = copy};
      }
      return verdict;
    }
    bool same = false;
    const std::string fault =
        same_bytes(copy, asked.flatpak_app_dir, asked.trusted_relay, same);
    if (!fault.empty()) {
      why = {.what = copy_unchecked,
             .path = copy,
             .other = asked.trusted_relay,
             .detail = fault};
      return verdict;
    }
    if (!same) {
      why = {.what = copy_differs, .path = copy, .other = asked.trusted_relay};
      return verdict;
    }
    if (relay_exposure e = relay_safety(asked.trusted_relay, asked.system)) {
      why = {.what = others_can_change, .path = asked.trusted_relay, .exposure = e};
      return verdict;
    }
    verdict.runs = asked.trusted_relay;
    return verdict;
  }
  for (const bool manifest : {false, true}) {
    const std::string& path = manifest ? asked.manifest : asked.program;
    if (std::string folder = sandbox_folder(path, who); !folder.empty()) {
      why = {.what = sandbox_writes, .path = path, .other = folder, .manifest = manifest};
      return verdict;
    }
  }
  // The program first: its fix is the one a user needs most.
  for (const bool manifest : {false, true}) {
    const std::string& path = manifest ? asked.manifest : asked.program;
    if (relay_exposure e = relay_safety(path, asked.system)) {
      why = {
          .what = others_can_change, .path = path, .manifest = manifest, .exposure = e};
      return verdict;
    }
  }
  verdict.runs = asked.program;
  return verdict;
}

read_verdict may_read(const std::string& file, bool system, const trust_context& who) {
  read_verdict verdict;
  // As root nothing is read through a link: a user's link would show root's
  // files to whoever reads the report.
  verdict.follow = who.user != 0;
  if (std::string folder = sandbox_folder(file, who); !folder.empty()) {
    // What the browser in that sandbox reads: read, within the folder, and
    // trusted for nothing.
    verdict.tainted = true;
    verdict.follow = false;
    if (folder.find("/.var/app/") != std::string::npos &&
        normal(file).compare(0, folder.size() + 1, folder + "/") == 0)
      verdict.confine = folder;
    return verdict;
  }
  if (relay_exposure e = folder_safety(parent_of(file), system)) {
    verdict.why = {
        .what = refusal::kind::others_can_change, .path = e.path, .exposure = e};
    return verdict;
  }
  verdict.tainted = others_may_write(file, system);
  return verdict;
}

relay_exposure squatted_folder(const std::string& endpoint) {
  std::vector<std::string> chain;  // from the socket's folder up
  for (std::string at = parent_of(endpoint); at != "/"; at = parent_of(at)) {
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0) {
      chain.clear();  // not there: nothing is squatted below what is missing
      continue;
    }
    const bool shared = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 &&
                        (info.st_mode & S_IWOTH) != 0;
    if (!shared) {
      chain.push_back(at);
      continue;
    }
    // Outermost first: the folder made in the shared one is the one to name.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (lstat(it->c_str(), &info) == 0 && info.st_uid != geteuid())
        return {.what = relay_exposure::kind::foreign_owner,
                .path = *it,
                .folder = S_ISDIR(info.st_mode),
                .uid = info.st_uid};
    }
    return {};
  }
  return {};
}

std::string base_refusal(const std::vector<base_folder>& bases) {
  for (const base_folder& base : bases) {
    if (base.name == "--dir" && !valid_utf8(base.path))
      return "refused: --dir " + base.path +
             " is not valid UTF-8: a fix printed for it would name another folder";
  }
  if (geteuid() != 0) return "";
  for (const base_folder& base : bases) {
    // A folder not made yet is judged by the folders that would hold it.
    const relay_exposure why = base_safety(base.path);
    if (!why) continue;
    if (base.name == "HOME")
      return "refused: as root without --system, HOME " + base.path +
             " must be root's, but " + describe(why) +
             ": run this as that user, or use --system for every user's browsers";
    return "refused: as root, " +
           describe(refusal{.what = refusal::kind::base_not_roots,
                            .path = base.path,
                            .detail = base.name,
                            .exposure = why}) +
           ": run this as that user" +
           (base.name == "--dir" ? std::string() : ", or unset " + base.name);
  }
  return "";
}

namespace {

// The process groups of the programs running now; 0 marks a free slot.
constexpr int group_slots = 256;
std::atomic<pid_t> groups[group_slots];

void end_every_group(int sig) {
  for (std::atomic<pid_t>& group : groups) {
    const pid_t leader = group.load();
    if (leader > 0) kill(-leader, SIGKILL);
  }
  // Then the command dies of the signal, as it would have.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(sig, &plain, nullptr);
  raise(sig);
}

}  // namespace

void end_children_when_interrupted() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction ending {};
    ending.sa_handler = end_every_group;
    sigemptyset(&ending.sa_mask);
    sigaction(sig, &ending, nullptr);
  }
}

void watch_group(pid_t leader) {
  for (std::atomic<pid_t>& group : groups) {
    pid_t free = 0;
    if (group.compare_exchange_strong(free, leader)) return;
  }
}

namespace {

void forget_group(pid_t leader) {
  for (std::atomic<pid_t>& group : groups) {
    pid_t was = leader;
    if (group.compare_exchange_strong(was, 0)) return;
  }
}

}  // namespace

int end_group(pid_t child, std::int64_t deadline) {
  bool ended = false;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: seen, not reaped, so that its id still names its group.
    const int waited =
        waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == child) {
      ended = true;
      break;
    }
    if (waited != 0 && errno != EINTR) break;
    if (now_ms() >= deadline) break;
    pause_ms(5);
  }
  kill(-child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  forget_group(child);
  return ended ? status : -1;
}
