// kv_fake_host: a stand-in for kestrova-host in UI tests. It reads request lines on standard
// input, appends each line it receives to a log, and answers as a script tells it, including the
// ways a broken host misbehaves (garbage, oversized output, invalid UTF-8, silence, a sudden exit).
//
// Environment:
//   KV_FAKE_HOST_LOG     file that gets "#start <pid>" at start, then every received line as is
//   KV_FAKE_HOST_SCRIPT  JSON file {"start": [actions], "methods": {"<method>": [actions]}}
//
// A request whose "arguments" hold "fake" (a list of actions) follows that list instead of the
// script. A request whose "arguments" hold a text "id" follows the script's "<method>/<id>" entry
// when there is one, before the method's own. A method with neither answers {"method": ..., "arguments": ...}; a cancel line (id 0)
// gets nothing. Actions, each an object with one key:
//   {"reply": {"result": v, "error": e}}  the reply line for this request ("result" null if absent)
//   {"event": {...}}                       an event line: id 0 and this object as "result"
//   {"line": v}                            any JSON value as one line
//   {"raw": "text"} / {"hex": "ff0a"}      text or bytes exactly as given, no line feed added
//   {"repeat": {"text": "a", "count": n}}  the text n times, no line feed added
//   {"hold": "tag"}                        stop here; a later {"release": "tag"} runs the rest
//   {"release": "tag"}                     runs the held rest of every request held under the tag
//   {"exit": code}                         ends the process at once
//   {"script": {"<method>": [actions]}}    the script's entries from now on for these methods

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Held {
  json id;
  json actions;  // the actions after the hold
};

std::ofstream logFile;
json script = json::object();
std::multimap<std::string, Held> held;

void logLine(const std::string& line) {
  if (!logFile.is_open()) return;
  logFile << line << '\n';
  logFile.flush();  // tests read the log while the host runs
}

void out(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

void writeLine(const json& value) { out(value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"); }

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

void run(const json& id, const json& actions);

void runOne(const json& id, const json& action) {
  if (!action.is_object() || action.empty()) return;
  const auto first = action.begin();
  const std::string key = first.key();
  const json& arg = first.value();
  if (key == "reply") {
    json line = json::object();
    line["id"] = id;
    line["result"] = arg.contains("result") ? arg["result"] : json(nullptr);
    if (arg.contains("error")) line["error"] = arg["error"];
    writeLine(line);
  } else if (key == "event") {
    writeLine(json{{"id", 0}, {"result", arg}});
  } else if (key == "line") {
    writeLine(arg);
  } else if (key == "raw") {
    out(arg.get<std::string>());
  } else if (key == "hex") {
    out(fromHex(arg.get<std::string>()));
  } else if (key == "repeat") {
    const std::string text = arg.value("text", std::string("a"));
    std::string chunk;
    for (long long i = 0, n = arg.value("count", 0LL); i < n; ++i) chunk += text;
    out(chunk);
  } else if (key == "release") {
    auto range = held.equal_range(arg.get<std::string>());
    std::vector<Held> ready;
    for (auto it = range.first; it != range.second; ++it) ready.push_back(it->second);
    held.erase(range.first, range.second);
    for (const auto& h : ready) run(h.id, h.actions);
  } else if (key == "script") {
    if (!script.contains("methods") || !script["methods"].is_object()) script["methods"] = json::object();
    for (const auto& [method, actions] : arg.items()) script["methods"][method] = actions;
  } else if (key == "exit") {
    std::fflush(stdout);
    logLine("#exit " + std::to_string(arg.get<int>()));
    std::_Exit(arg.get<int>());
  }
}

void run(const json& id, const json& actions) {
  if (!actions.is_array()) return;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const json& action = actions[i];
    if (action.is_object() && action.contains("hold")) {
      json rest = json::array();
      for (std::size_t j = i + 1; j < actions.size(); ++j) rest.push_back(actions[j]);
      held.emplace(action["hold"].get<std::string>(), Held{id, rest});
      return;
    }
    runOne(id, action);
  }
}

void handle(const std::string& line) {
  json request = json::parse(line, nullptr, false);
  if (!request.is_object()) return;
  const json id = request.value("id", json(0));
  const std::string method = request.value("method", std::string());
  const json args = request.contains("arguments") ? request["arguments"] : json::object();
  if (args.is_object() && args.contains("fake")) return run(id, args["fake"]);
  const json& methods = script.contains("methods") ? script["methods"] : json::object();
  if (methods.is_object() && args.is_object() && args.contains("id") && args["id"].is_string()) {
    const std::string perId = method + "/" + args["id"].get<std::string>();
    if (methods.contains(perId)) return run(id, methods[perId]);
  }
  if (methods.is_object() && methods.contains(method)) return run(id, methods[method]);
  if (id == 0) return;
  run(id, json::array({json{{"reply", {{"result", {{"method", method}, {"arguments", args}}}}}}}));
}

}  // namespace

int main() {
  if (const char* path = std::getenv("KV_FAKE_HOST_LOG")) logFile.open(path, std::ios::app);
  if (const char* path = std::getenv("KV_FAKE_HOST_SCRIPT")) {
    std::ifstream in(path);
    script = json::parse(in, nullptr, false);
    if (!script.is_object()) script = json::object();
  }
  logLine("#start " + std::to_string(::getpid()));
  if (script.contains("start")) run(json(0), script["start"]);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    logLine(line);
    try {
      handle(line);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake host: %s\n", e.what());
    }
    std::fflush(stdout);
  }
  logLine("#eof");
  return 0;
}
