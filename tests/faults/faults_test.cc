// Fault injection into a real relay talking to a real daemon: for each row of
// the table, every call of that function is made to fail in turn (N = 1, 2,
// ... until a run no longer reaches an Nth call), once as a single failure and
// once as a failure that persists from the Nth call on, and every run must do
// what the relay should do for a failure at that point. Every run must also
// end by itself with status 0, silent on standard error, with no descriptor
// beyond 0, 1 and 2 open and no block left allocated at exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/support/daemon_process.h"
#include "tests/support/environment.h"
#include "tests/support/folders.h"
#include "tests/support/frames.h"
#include "tests/support/private_opt.h"
#include "tests/support/proc_files.h"
#include "tests/support/process.h"
#include "tests/support/test_daemon.h"
#include "tests/support/waits.h"

namespace {

// What a failure at one point does to the reply of the request it hits.
enum class effect {
  same,        // repeated at once: the same output
  retry,       // the exchange fails before the request is out; the retry answers
  retry_sent,  // the exchange fails after the request is out; the daemon sees it twice
  busy,        // the send timed out: "busy", no retry
  notrunning,  // every try fails: "notrunning"
  badrequest,  // intake failed: "badrequest" without id, and the run ends
  end,         // the run ends quietly; nothing (more) is written for this reply
  partial,     // the daemon's reply seems to end early: what came so far is the reply
};

const char* name_of(effect e) {
  switch (e) {
    case effect::same:
      return "same";
    case effect::retry:
      return "retry";
    case effect::retry_sent:
      return "retry (daemon sees it twice)";
    case effect::busy:
      return "busy";
    case effect::notrunning:
      return "notrunning";
    case effect::badrequest:
      return "badrequest, end";
    case effect::end:
      return "end quietly";
    case effect::partial:
      return "the part received, as the reply";
  }
  return "?";
}

bool ends_run(effect e) { return e == effect::badrequest || e == effect::end; }

// One step of the relay a call can belong to, and what failing it does.
struct rule {
  const char* role;  // "*" for any call of the function
  effect once;       // the Nth call alone fails
  effect persist;    // every call from the Nth on fails
  bool sent;         // for effect end: whether the request had reached the daemon
};

struct fault_row {
  const char* call;
  const char* fd;     // read/write: in, out or sock; "-" otherwise
  const char* error;  // an errno name, or "short" for a one-byte transfer
  std::vector<rule> rules;
};

// Errors on the browser's channel end the run (a failed read of a frame is a
// bad frame); errors on the daemon's side become retries, "busy" or
// "notrunning"; EINTR and short transfers are repeated with nothing to show.
// A persisting EINTR is a burst of 1000.
const std::vector<fault_row> table = {
    {"read", "in", "EINTR", {{"*", effect::same, effect::same, true}}},
    {"read", "in", "short", {{"*", effect::same, effect::same, true}}},
    {"read", "in", "EAGAIN", {{"*", effect::badrequest, effect::badrequest, false}}},
    // End of input between frames ends the run; inside a frame it is a bad frame.
    {"read",
     "in",
     "ZERO",
     {{"boundary", effect::end, effect::end, false},
      {"inside", effect::badrequest, effect::badrequest, false}}},
    {"read", "sock", "EINTR", {{"*", effect::same, effect::same, true}}},
    {"read", "sock", "short", {{"*", effect::same, effect::same, true}}},
    {"read", "sock", "ECONNRESET", {{"*", effect::retry_sent, effect::notrunning, true}}},
    {"read", "sock", "EAGAIN", {{"*", effect::retry_sent, effect::notrunning, true}}},
    // The daemon's close: before any byte, no reply; after some, those bytes.
    {"read",
     "sock",
     "ZERO",
     {{"first", effect::retry_sent, effect::notrunning, true},
      {"later", effect::partial, effect::partial, true}}},
    {"write", "out", "EINTR", {{"*", effect::same, effect::same, true}}},
    {"write", "out", "short", {{"*", effect::same, effect::same, true}}},
    {"write", "out", "EPIPE", {{"*", effect::end, effect::end, true}}},
    {"write", "out", "EAGAIN", {{"*", effect::end, effect::end, true}}},
    {"write", "out", "ZERO", {{"*", effect::same, effect::same, true}}},
    {"write", "sock", "EINTR", {{"*", effect::same, effect::same, true}}},
    {"write", "sock", "short", {{"*", effect::same, effect::same, true}}},
    {"write", "sock", "EPIPE", {{"*", effect::retry, effect::notrunning, false}}},
    {"write", "sock", "EAGAIN", {{"*", effect::busy, effect::busy, false}}},
    {"write", "sock", "ZERO", {{"*", effect::same, effect::same, true}}},
    {"socket", "-", "ENOMEM", {{"*", effect::retry, effect::notrunning, false}}},
    {"connect", "-", "ECONNREFUSED", {{"*", effect::retry, effect::notrunning, false}}},
    {"connect", "-", "EINTR", {{"*", effect::retry, effect::notrunning, false}}},
    {"connect", "-", "EAGAIN", {{"*", effect::busy, effect::busy, false}}},
    {"getsockopt", "-", "ENOMEM", {{"*", effect::retry, effect::notrunning, false}}},
    {"poll", "-", "EINTR", {{"*", effect::same, effect::same, true}}},
    {"poll", "-", "ENOMEM", {{"*", effect::retry_sent, effect::notrunning, true}}},
    // The request buffer, the reply buffer, and the stamped copy of a reply.
    {"malloc",
     "-",
     "ENOMEM",
     {{"request", effect::end, effect::end, false},
      {"reply", effect::retry_sent, effect::end, true},
      {"stamped", effect::end, effect::end, true}}},
    {"realloc", "-", "ENOMEM", {{"*", effect::retry_sent, effect::notrunning, true}}},
};

// The requests of every run: small, one whose reply must grow the reply
// buffer twice, small again.
struct request {
  std::string body;
  std::string id_member;
};

const std::vector<request>& requests() {
  static const std::vector<request> list = {
      {"{\"id\":1,\"op\":\"ping\"}", "\"id\":1,"},
      {"{\"id\":\"two\",\"op\":\"echo\",\"data\":\"" + std::string(200000, 'x') + "\"}",
       "\"id\":\"two\","},
      {"{\"id\":3,\"op\":\"ping\"}", "\"id\":3,"},
  };
  return list;
}

// One call the library saw, placed in the run.
struct call {
  std::string fn, fd;
  long long asked = 0, result = 0;
  bool faulted = false;
  std::size_t cycle = 0;  // index of the request; requests().size() = the end
  // malloc: request, reply or stamped; read in: boundary (the first read of a
  // frame, or the one after the last) or inside; read sock: first or later.
  std::string role;
  std::size_t out_offset = 0;  // bytes already on standard output
  std::size_t received = 0;    // read sock: reply bytes already in, this exchange
};

struct trace {
  std::vector<call> calls;
  bool exited = false;
  std::string exit_fds, exit_live;
};

trace parse_trace(const std::string& path) {
  trace t;
  std::ifstream in(path);
  std::string line;
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  for (const request& r : requests()) {
    starts.push_back(at);
    at += 4 + r.body.size();
  }
  const std::size_t total = at;
  std::size_t in_offset = 0, out_offset = 0, cycle = 0, sock_received = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    call c;
    words >> c.fn;
    if (c.fn == "exit") {
      std::string fds, live;
      words >> fds >> live;
      t.exited = true;
      t.exit_fds = fds.substr(4);
      t.exit_live = live.substr(5);
      continue;
    }
    std::string mark;
    words >> c.fd >> c.asked >> c.result >> mark;
    c.faulted = mark == "F";
    if (c.fn == "read" && c.fd == "in") {
      cycle = 0;
      while (cycle < starts.size() &&
             in_offset >= starts[cycle] + 4 + requests()[cycle].body.size()) {
        ++cycle;
      }
      if (in_offset >= total) cycle = requests().size();
      const bool boundary =
          in_offset == total || (cycle < starts.size() && in_offset == starts[cycle]);
      c.role = boundary ? "boundary" : "inside";
      if (c.result > 0) in_offset += static_cast<std::size_t>(c.result);
    }
    if (c.fn == "connect") sock_received = 0;
    if (c.fn == "read" && c.fd == "sock") {
      c.role = sock_received == 0 ? "first" : "later";
      c.received = sock_received;
      if (c.result > 0) sock_received += static_cast<std::size_t>(c.result);
    }
    c.cycle = cycle;
    c.out_offset = out_offset;
    if (c.fn == "write" && c.fd == "out" && c.result > 0) {
      out_offset += static_cast<std::size_t>(c.result);
    }
    if (c.fn == "malloc" && cycle < starts.size()) {
      // Placed by the streams, not by sizes: the request buffer comes once
      // the frame's header is in and before its body; the stamped copy once
      // the whole reply line (the echoed request and its line feed) has come
      // on this connection; the reply buffer in between.
      const std::size_t body_at = starts[cycle] + 4;
      const std::size_t body_size = requests()[cycle].body.size();
      if (in_offset >= body_at && in_offset < body_at + body_size) {
        c.role = "request";
      } else if (sock_received >= body_size + 1) {
        c.role = "stamped";
      } else {
        c.role = "reply";
      }
    }
    t.calls.push_back(c);
  }
  return t;
}

// Fault points tried per function, over all tests of this process.
std::map<std::string, long>& points_tried() {
  static std::map<std::string, long> points;
  return points;
}

class figures : public ::testing::Environment {
 public:
  void TearDown() override {
    if (points_tried().empty()) return;
    std::printf("fault points tried per function:");
    long total = 0;
    for (const auto& [fn, n] : points_tried()) {
      std::printf(" %s=%ld", fn.c_str(), n);
      total += n;
    }
    std::printf(" (total %ld)\n", total);
  }
};
const auto* const figures_registered = ::testing::AddGlobalTestEnvironment(new figures);

// A frame stream in brief: each frame's length and its first bytes, so that
// a mismatch in a 200 kB reply prints readably.
std::string brief(const std::string& stream) {
  std::vector<std::string> bodies;
  std::string out;
  if (!relay_test::split_frames(stream, bodies)) out = "(cut frame) ";
  for (const std::string& b : bodies) {
    out += "[" + std::to_string(b.size()) + "] " + b.substr(0, 60) +
           (b.size() > 60 ? "..." : "") + "\n";
  }
  return out + std::to_string(stream.size()) + " bytes\n";
}

struct run_case {
  const fault_row* row;
  bool persist;
};

// What gtest prints for a case, in place of its bytes.
void PrintTo(const run_case& c, std::ostream* out) {
  *out << c.row->call << " " << c.row->fd << " " << c.row->error
       << (c.persist ? " persist" : " once");
}

std::string case_name(const ::testing::TestParamInfo<run_case>& info) {
  std::string name = std::string(info.param.row->call) + "_" + info.param.row->fd + "_" +
                     info.param.row->error + (info.param.persist ? "_persist" : "_once");
  for (char& c : name) {
    if (c == '-') c = 'x';
  }
  return name;
}

std::vector<run_case> all_cases() {
  std::vector<run_case> cases;
  for (const fault_row& row : table) {
    cases.push_back({&row, false});
    cases.push_back({&row, true});
  }
  return cases;
}

class fault_points : public ::testing::TestWithParam<run_case> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(runtime_.path().empty());
    count_file_ = runtime_.path() + "/count";
    ASSERT_TRUE(daemon_.start(
        {relay_test::test_daemon_program, "--echo-line", "--count", count_file_},
        runtime_.path()));
    for (const request& r : requests()) input_ += relay_test::frame(r.body);
  }

  struct outcome {
    relay_test::run_result result;
    trace calls;
    long daemon_lines = 0;
  };

  // One relay run with the given fault settings (empty: none).
  outcome run_relay(relay_test::env_changes fault, bool under_valgrind = false) {
    const std::string log = runtime_.path() + "/trace";
    std::remove(log.c_str());
    fault.insert({{"XDG_RUNTIME_DIR", runtime_.path()},
                  {"LD_PRELOAD", FAULT_LIBRARY},
                  {"FAULT_LOG", log}});
    const std::vector<std::string> env = relay_test::bare_relay_environment(fault);
    std::vector<std::string> argv = {RELAY_PROGRAM};
    // valgrind reports on standard error: a log file of its own would show
    // as an open descriptor.
    if (under_valgrind) {
      argv = {VALGRIND_PROGRAM, "--leak-check=full", "--error-exitcode=99",
              "--track-fds=yes", RELAY_PROGRAM};
    }
    outcome o;
    const long before = relay_test::count_of(count_file_);
    o.result = relay_test::run(argv, env, input_, under_valgrind ? 120000 : 30000);
    o.calls = parse_trace(log);
    o.daemon_lines = relay_test::count_of(count_file_) - before;
    if (under_valgrind) {
      // What is left of standard error once valgrind's own lines are out.
      valgrind_report_ = o.result.err;
      std::string relay_err;
      std::istringstream lines(o.result.err);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("==", 0) != 0) relay_err += line + "\n";
      }
      o.result.err = relay_err;
    }
    return o;
  }

  // The common checks of every run: it ended by itself, quietly, with status
  // 0, and left nothing open or allocated.
  // Under valgrind, its own descriptors show in the exit record; its report
  // is checked instead.
  static void expect_clean_end(const outcome& o, const std::string& where,
                               bool under_valgrind = false) {
    EXPECT_TRUE(o.result.finished) << where << ": did not end within the time";
    EXPECT_EQ(o.result.status, 0) << where;
    EXPECT_EQ(o.result.err, "") << where;
    EXPECT_TRUE(o.calls.exited) << where << ": no exit record";
    if (!under_valgrind) {
      EXPECT_EQ(o.calls.exit_fds, "none") << where << ": descriptors open at exit";
    }
    EXPECT_EQ(o.calls.exit_live, "0") << where << ": blocks never released";
  }

  const rule* rule_for(const fault_row& row, const call& c) {
    for (const rule& r : row.rules) {
      if (std::string(r.role) == "*" || r.role == c.role) return &r;
    }
    return nullptr;
  }

  bool matches(const fault_row& row, const call& c) {
    if (c.fn != row.call) return false;
    return std::string(row.fd) == "-" || c.fd == row.fd;
  }

  // The output a run must produce when a fault hits call `hit`.
  std::string expected_output(const fault_row& row, bool persist, const call& hit,
                              const trace& clean_calls) {
    const rule* r = rule_for(row, hit);
    effect first = persist ? r->persist : r->once;
    std::string out;
    for (std::size_t cycle = 0; cycle <= requests().size(); ++cycle) {
      effect e = effect::same;
      if (cycle == hit.cycle) {
        e = first;
      } else if (cycle > hit.cycle && persist) {
        // A persisting failure hits every later request that makes such a call.
        for (const call& c : clean_calls.calls) {
          if (c.cycle == cycle && matches(row, c)) {
            const rule* later = rule_for(row, c);
            e = later->persist;
            break;
          }
        }
      }
      if (e == effect::end) {
        // A failed write leaves what was already out; otherwise nothing of
        // this reply is written.
        if (row.call == std::string("write") && hit.fd == "out")
          return clean_.substr(0, hit.out_offset);
        return out;
      }
      if (cycle == requests().size()) {
        if (e == effect::badrequest)
          out += relay_test::frame(relay_test::error_object("", "badrequest"));
        return out;
      }
      const request& q = requests()[cycle];
      switch (e) {
        case effect::same:
        case effect::retry:
        case effect::retry_sent:
          out += relay_test::frame(relay_test::stamped(q.body));
          break;
        case effect::busy:
          out += relay_test::frame(relay_test::error_object(q.id_member, "busy"));
          break;
        case effect::notrunning:
          out += relay_test::frame(relay_test::error_object(q.id_member, "notrunning"));
          break;
        case effect::partial:
          out += relay_test::frame(relay_test::stamped(q.body.substr(0, hit.received)));
          break;
        case effect::badrequest:
          out += relay_test::frame(relay_test::error_object("", "badrequest"));
          return out;
        case effect::end:
          break;
      }
    }
    return out;
  }

  // Request lines the daemon must have received, for a single failure.
  long expected_lines(const fault_row& row, const call& hit) {
    const rule* r = rule_for(row, hit);
    long lines = static_cast<long>(std::min(hit.cycle, requests().size()));
    if (hit.cycle == requests().size()) return lines;
    switch (r->once) {
      case effect::same:
      case effect::retry:
        return static_cast<long>(requests().size());
      case effect::retry_sent:
        return static_cast<long>(requests().size()) + 1;
      case effect::partial:
        return static_cast<long>(requests().size());
      case effect::busy:
        return static_cast<long>(requests().size()) - 1;
      case effect::badrequest:
        return lines;
      case effect::end:
        return lines + (r->sent ? 1 : 0);
      case effect::notrunning:
        break;
    }
    return -1;
  }

  void sweep(const fault_row& row, bool persist, bool under_valgrind, long max_points);

  relay_test::temp_dir runtime_;
  relay_test::daemon daemon_;
  std::string count_file_;
  std::string input_;
  std::string clean_;
  std::string valgrind_report_;
};

void fault_points::sweep(const fault_row& row, bool persist, bool under_valgrind,
                         long max_points) {
  // The clean run: the stamped echo of every request, and the calls it makes.
  outcome clean = run_relay({}, under_valgrind);
  expect_clean_end(clean, "clean run", under_valgrind);
  std::string want;
  for (const request& q : requests())
    want += relay_test::frame(relay_test::stamped(q.body));
  ASSERT_TRUE(clean.result.out == want) << "clean run\n got:\n"
                                        << brief(clean.result.out) << " expected:\n"
                                        << brief(want);
  clean_ = clean.result.out;
  long clean_count = 0;
  for (const call& c : clean.calls.calls) clean_count += matches(row, c) ? 1 : 0;
  ASSERT_GT(clean_count, 0) << "the clean run never calls " << row.call;

  const bool transfer_short = row.error == std::string("short");
  const std::string mode =
      transfer_short ? (persist ? "shortall" : "short") : (persist ? "persist" : "once");
  long tried = 0;
  std::map<std::string, long> roles;  // points tried per step of the relay
  for (long n = 1; n <= clean_count + 20 && tried < max_points; ++n) {
    relay_test::env_changes fault = {
        {"FAULT_CALL", row.call}, {"FAULT_NTH", std::to_string(n)}, {"FAULT_MODE", mode}};
    if (std::string(row.fd) != "-") fault["FAULT_FD"] = row.fd;
    if (!transfer_short) fault["FAULT_ERRNO"] = row.error;
    outcome o = run_relay(fault, under_valgrind);
    const std::string where = std::string(row.call) + " " + row.fd + " " + row.error +
                              " " + mode + " N=" + std::to_string(n);

    const call* hit = nullptr;
    long seen = 0;
    for (const call& c : o.calls.calls) {
      if (!matches(row, c)) continue;
      if (++seen == n) {
        hit = &c;
        break;
      }
    }
    expect_clean_end(o, where, under_valgrind);
    if (under_valgrind) {
      EXPECT_NE(o.result.status, 99) << where << ": valgrind found errors:\n"
                                     << valgrind_report_;
      std::smatch m;
      std::regex open_fds("FILE DESCRIPTORS: ([0-9]+) open \\(([0-9]+) std\\)");
      ASSERT_TRUE(std::regex_search(valgrind_report_, m, open_fds)) << valgrind_report_;
      EXPECT_EQ(m[1], m[2]) << where << ": descriptors open at exit:\n"
                            << valgrind_report_;
    }
    if (hit == nullptr) {
      // No Nth call any more: the run is clean.
      EXPECT_TRUE(o.result.out == clean_) << where << ": clean run differs\n got:\n"
                                          << brief(o.result.out);
      break;
    }
    ++tried;
    if (!hit->role.empty()) ++roles[hit->role];
    ASSERT_TRUE(hit->faulted) << where << ": the Nth call was not made to fail";
    const rule* r = rule_for(row, *hit);
    ASSERT_NE(r, nullptr) << where << ": no rule for role " << hit->role;
    const std::string place = where + " (request " + std::to_string(hit->cycle + 1) +
                              (hit->role.empty() ? "" : ", " + hit->role) + ", expect " +
                              name_of(persist ? r->persist : r->once) + ")";
    const std::string expected = expected_output(row, persist, *hit, clean.calls);
    EXPECT_TRUE(o.result.out == expected) << place << "\n got:\n"
                                          << brief(o.result.out) << " expected:\n"
                                          << brief(expected);
    if (!persist && !transfer_short) {
      EXPECT_EQ(o.daemon_lines, expected_lines(row, *hit))
          << place << ": requests the daemon saw";
    }
    if (!persist && ends_run(r->once)) {
      // Nothing is read or done once the run has ended.
      bool after = false;
      for (const call& c : o.calls.calls) {
        if (&c == hit) {
          after = true;
          continue;
        }
        if (after && c.fn == "read" && c.fd == "in")
          ADD_FAILURE() << place << ": read after the end";
      }
    }
  }
  points_tried()[row.call] += tried;
  std::string by_role;
  for (const auto& [role, n] : roles) by_role += " " + role + "=" + std::to_string(n);
  std::printf("%s %s %s %s: %ld fault points%s%s%s, each as the relay should\n", row.call,
              row.fd, row.error, mode.c_str(), tried, by_role.empty() ? "" : " (",
              by_role.empty() ? "" : by_role.c_str() + 1, by_role.empty() ? "" : ")");
  // Every step the table names for this call must have been reached.
  for (const rule& r : row.rules) {
    if (std::string(r.role) != "*") {
      EXPECT_GT(roles[r.role], 0) << "no fault point at step " << r.role;
    }
  }
}

TEST_P(fault_points, each_fault_point_ends_quietly_or_answers_as_the_relay_should) {
  sweep(*GetParam().row, GetParam().persist, false, 1000);
}

INSTANTIATE_TEST_SUITE_P(table, fault_points, ::testing::ValuesIn(all_cases()),
                         case_name);

// The same sweeps under valgrind, for the failures that take the relay down
// its rarer ways out: the browser gone, a bad frame, the daemon failing
// mid-exchange. valgrind brings its own allocator, which the library's malloc
// wrappers never see, so the memory failures are checked by the library's own
// count of blocks still held at exit.
class fault_points_valgrind : public fault_points {};

std::vector<run_case> valgrind_cases() {
  std::vector<run_case> cases;
  for (const fault_row& row : table) {
    std::string call = row.call, error = row.error;
    if ((call == "write" && error == "EPIPE") ||
        (call == "read" && error == "ECONNRESET") ||
        (call == "read" && error == "EAGAIN") || call == "poll" || call == "connect") {
      cases.push_back({&row, false});
      cases.push_back({&row, true});
    }
  }
  return cases;
}

TEST_P(fault_points_valgrind, no_leak_no_error_no_descriptor) {
  if (std::string(VALGRIND_PROGRAM).empty()) GTEST_SKIP() << "valgrind not found";
  sweep(*GetParam().row, GetParam().persist, true, 1000);
}

INSTANTIATE_TEST_SUITE_P(table, fault_points_valgrind,
                         ::testing::ValuesIn(valgrind_cases()), case_name);

// The launch: an open request that finds no daemon makes the relay fork twice
// and the grandchild open /dev/null before it execs the daemon. These run in a
// mount namespace of their own with a tmpfs over /opt, so the fixed launch
// path can hold a test daemon; they need root.
//
// fork failing (either one) starts no daemon: the relay waits out the launch
// window and answers "notrunning". open failing still starts the daemon, with
// the relay's own descriptors 0, 1 and 2, and the request is answered.
struct launch_row {
  const char* call;
  const char* error;
  bool answered;  // whether a daemon comes up and answers
};
const launch_row launch_table[] = {
    {"fork", "EAGAIN", false},
    {"open", "EMFILE", true},
};

struct launch_case {
  const launch_row* row;
  bool persist;
};

void PrintTo(const launch_case& c, std::ostream* out) {
  *out << c.row->call << " " << c.row->error << (c.persist ? " persist" : " once");
}

class launch_fault_points : public ::testing::TestWithParam<launch_case> {
 protected:
  void SetUp() override {
    static const std::string failure = relay_test::isolate_opt();
    if (!failure.empty())
      GTEST_SKIP() << "launch faults need a private /opt: " << failure;
    ASSERT_FALSE(runtime_.path().empty());
    // The launched program notes its pid, then becomes the test daemon.
    std::filesystem::create_directories("/opt/corvanthel/bin");
    const std::string script = "/opt/corvanthel/bin/corvanthel";
    std::ofstream out(script);
    out << "#!/bin/sh\necho $$ > " << runtime_.path() << "/daemon.pid\nexec "
        << relay_test::test_daemon_program << " --echo-line --count " << runtime_.path()
        << "/count\n";
    out.close();
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }

  void TearDown() override { stop_launched(); }

  // Ends the daemon a run launched, if any; it is not our child.
  void stop_launched() {
    std::ifstream in(runtime_.path() + "/daemon.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    in.close();
    std::remove((runtime_.path() + "/daemon.pid").c_str());
    kill(pid, SIGKILL);
    relay_test::wait_until(5000, [&] {
      return relay_test::link_target("/proc/" + std::to_string(pid) + "/exe").empty();
    });
  }

  struct launch_run {
    bool replied = false;
    std::string reply;
    int status = -1;
    double seconds = 0;
    trace calls;
    std::string daemon_stdout;  // what the launched daemon's descriptor 1 is
    std::string relay_stdout;   // the relay's descriptor 1, seen from here
  };

  launch_run run_once(relay_test::env_changes fault) {
    stop_launched();
    const std::string log = runtime_.path() + "/trace";
    std::remove(log.c_str());
    fault.insert({{"XDG_RUNTIME_DIR", runtime_.path()},
                  {"LD_PRELOAD", FAULT_LIBRARY},
                  {"FAULT_LOG", log},
                  {"PATH", "/usr/bin:/bin"}});
    const std::vector<std::string> env = relay_test::bare_relay_environment(fault);
    launch_run r;
    const auto start = std::chrono::steady_clock::now();
    relay_test::child relay = relay_test::spawn({RELAY_PROGRAM}, env);
    r.relay_stdout =
        relay_test::link_target("/proc/self/fd/" + std::to_string(relay.out.get()));
    const std::string request = "{\"id\":5,\"op\":\"open\"}";
    write_all(relay.in.get(), relay_test::frame(request).data(),
              relay_test::frame(request).size());
    r.replied = relay_test::read_frame(relay.out.get(), r.reply, 40000);
    r.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream pid_file(runtime_.path() + "/daemon.pid");
    pid_t daemon_pid = 0;
    if (pid_file >> daemon_pid) {
      r.daemon_stdout =
          relay_test::link_target("/proc/" + std::to_string(daemon_pid) + "/fd/1");
    }
    relay.in = unique_fd();
    r.status = relay_test::wait_for(relay.pid, 10000);
    if (r.status == -1) {
      kill(relay.pid, SIGKILL);
      relay_test::wait_for(relay.pid, 5000);
    }
    relay.out = unique_fd();
    r.calls = parse_trace(log);
    stop_launched();
    return r;
  }

  relay_test::temp_dir runtime_;
};

TEST_P(launch_fault_points, each_launch_fault_point_answers_as_the_relay_should) {
  const launch_row& row = *GetParam().row;
  const bool persist = GetParam().persist;
  const std::string request = "{\"id\":5,\"op\":\"open\"}";

  launch_run clean = run_once({});
  ASSERT_TRUE(clean.replied) << "clean launch: no reply";
  ASSERT_EQ(clean.reply, relay_test::stamped(request));
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.daemon_stdout, "/dev/null");
  long clean_count = 0;
  for (const call& c : clean.calls.calls) clean_count += c.fn == row.call ? 1 : 0;
  ASSERT_GT(clean_count, 0) << "the clean launch never calls " << row.call;

  long tried = 0;
  const std::string mode = persist ? "persist" : "once";
  for (long n = 1; n <= clean_count + 2; ++n) {
    launch_run r = run_once({{"FAULT_CALL", row.call},
                             {"FAULT_NTH", std::to_string(n)},
                             {"FAULT_MODE", mode},
                             {"FAULT_ERRNO", row.error}});
    const std::string where =
        std::string(row.call) + " " + row.error + " " + mode + " N=" + std::to_string(n);
    bool fired = false;
    for (const call& c : r.calls.calls) fired = fired || (c.fn == row.call && c.faulted);
    EXPECT_EQ(r.status, 0) << where;
    EXPECT_TRUE(r.calls.exited) << where << ": no exit record";
    EXPECT_EQ(r.calls.exit_fds, "none") << where << ": descriptors open at exit";
    EXPECT_EQ(r.calls.exit_live, "0") << where << ": blocks never released";
    ASSERT_TRUE(r.replied) << where << ": no reply";
    if (!fired) {
      EXPECT_EQ(r.reply, relay_test::stamped(request)) << where << ": clean run";
      break;
    }
    ++tried;
    if (row.answered) {
      EXPECT_EQ(r.reply, relay_test::stamped(request)) << where;
      // The daemon kept the relay's own standard output.
      EXPECT_EQ(r.daemon_stdout, r.relay_stdout) << where;
    } else {
      EXPECT_EQ(r.reply, relay_test::error_object("\"id\":5,", "notrunning")) << where;
      EXPECT_GT(r.seconds, 19.5) << where << ": the launch window was not waited out";
      EXPECT_LT(r.seconds, 40.0) << where;
    }
  }
  points_tried()[row.call] += tried;
  std::printf("%s %s %s: %ld fault points, each as the relay should\n", row.call,
              row.error, mode.c_str(), tried);
}

std::vector<launch_case> launch_cases() {
  std::vector<launch_case> cases;
  for (const launch_row& row : launch_table) {
    cases.push_back({&row, false});
    cases.push_back({&row, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(launch, launch_fault_points, ::testing::ValuesIn(launch_cases()),
                         [](const ::testing::TestParamInfo<launch_case>& info) {
                           return std::string(info.param.row->call) +
                                  (info.param.persist ? "_persist" : "_once");
                         });

}  // namespace
