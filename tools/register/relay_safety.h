// Whether the relay a registration names could be replaced by someone else:
// a browser runs whatever file is at that path, as the user.
//
// For every user's browsers (system) the relay and each folder above it must
// belong to root and be writable by no group or other; for the user's own, by
// no one but the user (root's folders allowed, a sticky shared folder such as
// /tmp too). Symbolic links on the way are judged by the folders that hold
// them and by where they lead. Only looking happens here.
#pragma once

#include <sys/types.h>

#include <string>

struct relay_exposure {
  enum class kind {
    none,          // safe
    unresolved,    // the path leads nowhere: error
    unexamined,    // path cannot be looked at: error
    foreign_owner, // path belongs to uid
    writable,      // path is writable by its group or (by_others) everyone
  };
  kind what = kind::none;
  std::string path = {};  // the relay or folder at fault (unresolved: the relay)
  bool folder = false;  // path is a folder, not the relay itself
  uid_t uid = 0;
  bool by_others = false;
  int error = 0;
  bool system = false;  // judged for every user's browsers
  explicit operator bool() const { return what != kind::none; }
};

relay_exposure relay_safety(const std::string& relay, bool system);

// The same rule for a manifest folder, judged at its deepest part that
// exists (a registration makes the rest): who could replace a manifest there
// chooses what the browser starts.
relay_exposure folder_safety(const std::string& dir, bool system);

// Its words: "relay /x is writable by others", "folder /y belongs to uid 7,
// not root", ...; "" when safe.
std::string describe(const relay_exposure& exposure);
