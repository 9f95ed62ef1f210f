// The stand-in daemon's answer to one request line, as its serving loop hands
// it over: the bytes before the first line feed. The first two input bytes
// choose a reply cap (64 bytes up), so the fallback for a reply that is too
// large is reached from short inputs too. Every reply must be one line of
// valid JSON, an object with a boolean "ok", within the cap; it leads with
// the request's id when it has one; an echo gives the request back whole.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "standin-daemon/standin.h"

namespace {

using json = nlohmann::json;

const standin::start_state& start() {
  static char name[] = "corvanthel";
  static char* argv[] = {name, nullptr};
  static const standin::start_state state = standin::capture_start(1, argv);
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chosen = data[0] | (std::size_t{data[1]} << 8);
  const std::size_t cap = chosen == 0xFFFF ? standin::reply_cap : 64 + chosen % 8192;
  heap_bytes copy = bare_copy(data + 2, size - 2);
  std::string_view line(copy.get(), size - 2);
  line = line.substr(0, line.find('\n'));

  const std::string reply = line.size() > standin::line_limit
                                ? standin::reply_too_long()
                                : standin::reply_to(line, start(), cap);
  require(reply.find('\n') == std::string::npos, "reply is more than one line");
  require(reply.size() <= cap, "reply over the cap");
  const json parsed = json::parse(reply, nullptr, false);
  require(!parsed.is_discarded(), "reply is not JSON");
  require(parsed.is_object(), "reply is not an object");
  require(parsed.contains("ok") && parsed["ok"].is_boolean(), "reply without ok");

  const json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) {
    require(parsed["ok"] == false, "a line that is not JSON answered as ok");
    return 0;
  }
  if (parsed["ok"] != true) return 0;
  require(request.is_object(), "a request that is no object answered as ok");
  if (request.contains("id")) {
    require(reply.rfind("{\"id\":", 0) == 0, "id does not lead the reply");
    require(parsed["id"] == request["id"], "id changed");
  } else {
    require(!parsed.contains("id"), "id made up");
  }
  require(request.contains("op") && parsed["op"] == request["op"], "ok for another op");
  if (parsed["op"] == "echo") require(parsed["request"] == request, "echo changed");
  return 0;
}
