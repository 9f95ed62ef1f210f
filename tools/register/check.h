// corvanthel-register check: a diagnosis, browser by browser, of whether the
// relay would work there, each problem with the command that fixes it.
//
// For each chosen browser it takes the manifests the browser would read (the
// user's first, then the system-wide ones, as browsers look), judges the one
// used, reads the managed policies that could stop it, starts the relay from
// the manifest's "path" exactly as that browser does and pings it; for a
// Flatpak browser it also looks at the sandbox's grant. Then it asks the
// daemon. What it reads and starts passes the gate in trust.h first: a
// refusal there is a problem line, and nothing is started.
//
// The relays of all chosen browsers are started at once, so the check takes
// about as long as its slowest relay, not their sum. The report keeps its
// order: a browser's findings go to the renderer as soon as it and every
// browser before it are judged, so a check cut short keeps what it found.
// While a relay waits on a daemon that took its ping, a terminal on standard
// error is told so, once. SIGPIPE is ignored: a relay or daemon that goes
// away mid-write is a finding, not the end of the check.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/register/confined.h"
#include "tools/register/findings.h"
#include "tools/register/flatpak.h"
#include "tools/register/options.h"

// The check command; returns its exit status: 0 when every chosen browser
// would work, 1 when one would not.
int do_check(const options& opts);
// The same, each finding it reports (the general ones too) also kept in found.
int run_check(const options& opts, std::vector<finding>* found);

// How a printed fix names this command: by its name where PATH finds this
// very program under it, else by its full path.
std::string tool_word();

// What the ping through relay, started as browser starts it, says; mend is
// the fix when the relay is not the one this command registers.
// sandboxed: the relay runs in the browser's sandbox (a Flatpak app that
// does not ask the portal), where it cannot start the daemon.
std::vector<finding> judge_probe(const browser_info& browser, const std::string& relay,
                                 const probe_result& probe, const fix& mend,
                                 const std::string& endpoint, bool sandboxed = true);

// The ids a manifest hidden behind the one used allows and the used one does
// not: the browser refuses them. With ids asked for, only those count.
std::vector<std::string> refused_ids(const std::vector<std::string>& hidden,
                                     const std::vector<std::string>& used,
                                     const std::vector<std::string>& asked);

// What the sandbox of a Flatpak app lets through; home: it is granted the
// whole home; unkept: the folder its manifests are in, when the sandbox does
// not keep it ("" when it does).
std::vector<finding> judge_sandbox(const browser_info& browser, socket_grant grant,
                                   bool home = false, const std::string& unkept = "");

// How a confined Firefox-family browser reaches its host: its pref, and in
// portal mode what answers on the session bus.
struct confinement {
  bool applies = false;  // a snap Firefox, or a Flatpak Firefox-family app
  portal_pref pref;
  portal_pref proxy;     // the proxy's own pref, judged apart
  std::string profiles;  // the folder of profiles.ini
  // It asks the portal or the proxy (each by its own pref): the host's
  // manifest counts.
  bool portal = false;
  bool asks_portal() const { return pref.value != 0; }
  bool asks_proxy() const { return proxy.value != 0; }
};

// The pref line: a problem for a snap with the portal off, whose Firefox
// cannot start a host itself; its fix turns the pref on in user.js.
finding pref_finding(const browser_info& browser, const confinement& c);

// What answers Firefox's call on the session bus (bus): each of the portal
// and the proxy counts only when its own pref has Firefox ask it. may_talk:
// whether a Flatpak's sandbox may talk to the proxy, asked only when that
// matters.
std::vector<finding> judge_bus(const browser_info& browser, const bus_answer& bus,
                               const confinement& c, const std::function<bool()>& may_talk);
