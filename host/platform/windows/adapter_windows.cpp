#include "host/platform/adapter.h"

namespace kv::platform {

std::vector<AdapterStep> adapterSteps(const AdapterSettings& s, const AdapterEnvironment& env) {
  std::vector<AdapterStep> steps;
  for (auto& c : netshCommands(s)) {
    steps.push_back({c.operation, [run = env.run, args = std::move(c.args)](const Context& ctx) {
                       if (!run) return Err::make("no system-command routine");
                       return run(ctx, "netsh.exe", args);
                     }});
  }
  return steps;
}

}  // namespace kv::platform
