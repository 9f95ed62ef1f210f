// What corvanthel-register may start and what it may read: one gate, through
// which every program check starts to learn what a browser gets, every
// manifest it reads, and every base folder a command works in must pass.
// Each "no" is a refusal, a value the command reports; nothing here prints.
//
// The rules:
//  - A program is started only when the manifest naming it, the program, and
//    every folder above both can be changed by no one but the user running
//    the command (or root), and none of them lies where a sandbox can write:
//    HOME/.var/app/*, $XDG_RUNTIME_DIR/app/*, $XDG_RUNTIME_DIR/.flatpak*,
//    HOME/snap/*.
//  - For a Flatpak app nothing its manifest names is started: the trusted
//    relay stands in, and only when the manifest names exactly the copy made
//    in the app's folder and that copy holds the trusted relay's bytes.
//  - A manifest in a folder others could change is not read at all: the
//    folder is reported first. One a sandbox writes is read (it is what the
//    browser gets) without following links, and no id from it, nor from
//    anywhere a sandbox or another user can write, is offered in a fix.
//  - As root, every base folder in use (HOME, XDG_CONFIG_HOME,
//    CHROME_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, each --dir) must be
//    root's alone, or the command refuses in one line; nothing is opened
//    through a symbolic link. A --dir that is not UTF-8 is refused for
//    everyone: a pasted fix could not name it.
//  - Every program the tools run has a deadline and a process group of its
//    own, and is killed with everything it started at its deadline, at its
//    end, or when the command is interrupted (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/files.h"
#include "tools/register/relay_safety.h"

// Who asks, and where sandboxes write for them.
struct trust_context {
  uid_t user = 0;       // who runs the command
  std::string home;     // HOME, "" when unset or relative
  std::string runtime;  // XDG_RUNTIME_DIR, "" when unset or relative
  static trust_context current();
};

struct refusal {
  enum class kind {
    none,
    sandbox_writes,     // path (the program, or the manifest) lies in other,
                        // which a sandbox can write
    others_can_change,  // exposure: the program, manifest or folder at fault
    not_the_copy,       // a Flatpak app's manifest names path, not its copy other
    copy_differs,       // the copy path is not the trusted relay other
    copy_unchecked,     // path cannot be compared with other: detail
    base_not_roots,     // as root: base folder detail (its name) at path; exposure
    not_utf8,           // base folder detail at path is not UTF-8
  };
  kind what = kind::none;
  std::string path = {};
  std::string other = {};
  std::string detail = {};
  bool manifest = false;  // about the manifest, not the program it names
  relay_exposure exposure = {};
  explicit operator bool() const { return what != kind::none; }
};

// Its words, without what follows from it ("...: it is not run on the host").
std::string describe(const refusal& why);

// The folder a sandbox writes that path lies in, by its name or by where it
// leads (a Flatpak app's HOME/.var/app/APP_ID or $XDG_RUNTIME_DIR/app/APP_ID,
// a $XDG_RUNTIME_DIR/.flatpak* folder, a snap's HOME/snap/NAME); "" when none.
std::string sandbox_folder(const std::string& path, const trust_context& who);

// What a check asks to start: the program a manifest names, as a browser
// would start it.
struct start_request {
  std::string program;   // the manifest's "path"
  std::string manifest;  // the file that names it
  bool system = false;   // the manifest is every user's: root's alone counts
  // A Flatpak app that starts its hosts inside its sandbox: its folder, and
  // the relay its copy is judged against; "" for any other browser.
  std::string flatpak_app_dir;
  std::string trusted_relay;
};

struct start_verdict {
  refusal why;       // set: nothing is started
  std::string runs;  // else the program to start in place of program
};

start_verdict may_start(const start_request& asked, const trust_context& who);

// How a manifest may be read.
struct read_verdict {
  refusal why;             // set: it is not read at all
  bool tainted = false;    // a sandbox or someone else may have written it:
                           // no id from it is offered in a fix
  bool follow = true;      // whether a link at its name is followed
  untrusted_root confine;  // a sandbox's folder it is reached within, or ""
};

// system: the file is in every user's folder (judged for every user).
read_verdict may_read(const std::string& file, bool system, const trust_context& who);

// A folder on the way to the daemon's socket, below a shared sticky folder
// such as /tmp, that someone else owns (kind foreign_owner, with path and
// uid): no daemon of this user's can listen there. Else none.
relay_exposure squatted_folder(const std::string& endpoint);

// A base folder a command uses here, by name ("HOME", "--dir", ...), and the
// one line that refuses those of a command: as root any that is not root's
// alone, for anyone a --dir that is not UTF-8; "" when none is refused.
struct base_folder {
  std::string name;
  std::string path;
};
std::string base_refusal(const std::vector<base_folder>& bases);

// Programs the tools run, each the leader of a process group of its own
// (setpgid in the child and in the parent, so that neither waits on the
// other). watch_group records one as soon as it is forked; once the command
// is interrupted, every recorded group is killed before the command dies of
// the signal.
void end_children_when_interrupted();
void watch_group(pid_t leader);

// Waits for child, a recorded leader, to end until deadline (now_ms's
// clock); then, ended or not, kills what is left of its group while the
// child is still unreaped (so that its id cannot have been taken by
// another), reaps it and drops its record. Its wait status, or -1 when the
// deadline came first.
int end_group(pid_t child, std::int64_t deadline);
