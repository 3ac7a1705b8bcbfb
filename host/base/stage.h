#pragma once
// The stages of one connection, from its first preparation step to forwarding: the one table of
// their names, their progress ranks and the tunnel's start-up budget for each. The names reach the
// UI, the diagnostics file and the failure history, so they are a file format; code names a stage
// by its enumerator, so a stage that is not in the table does not compile.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "host/base/clock.h"

namespace kv {

// Adding a stage is one line here. The rank measures start-up progress (a stage that ranks no
// higher than one already reached is no progress; 0 is never progress); the budget, in seconds, is
// how long the tunnel's handshake may stay in the stage (0: as long as the whole start-up allows).
#define KV_CONNECTION_STAGES(X)                          \
  X(Access, "access", 0, 0)                              \
  X(TrustedTime, "trusted_time", 0, 0)                   \
  X(TrustedTimeReady, "trusted_time_ready", 1, 0)        \
  X(DeviceConfiguration, "device_configuration", 2, 0)   \
  X(BootstrapDns, "bootstrap_dns", 3, 0)                 \
  X(Preparing, "preparing", 0, 0)                        \
  X(OuterWss, "outer_wss", 0, 6)                         \
  X(InnerTls, "inner_tls", 4, 10)                        \
  X(GatewayWelcome, "gateway_welcome", 5, 8)             \
  X(ParallelAttach, "parallel_attach", 6, 8)             \
  X(WssCommit, "wss_commit", 7, 8)                       \
  X(NetworkCommit, "network_commit", 8, 15)              \
  X(Forwarding, "forwarding", 9, 0)

enum class Stage {
#define KV_STAGE_ENUMERATOR(id, name, rank, budget) id,
  KV_CONNECTION_STAGES(KV_STAGE_ENUMERATOR)
#undef KV_STAGE_ENUMERATOR
};

struct StageInfo {
  Stage stage;
  std::string_view name;
  int rank;
  Duration budget;
};

inline constexpr StageInfo kStageTable[] = {
#define KV_STAGE_ROW(id, name, rank, budget) {Stage::id, name, rank, std::chrono::seconds(budget)},
    KV_CONNECTION_STAGES(KV_STAGE_ROW)
#undef KV_STAGE_ROW
};

constexpr const StageInfo& stageInfo(Stage s) { return kStageTable[static_cast<std::size_t>(s)]; }
constexpr std::string_view stageName(Stage s) { return stageInfo(s).name; }
constexpr int stageRank(Stage s) { return stageInfo(s).rank; }
constexpr Duration stageBudget(Stage s) { return stageInfo(s).budget; }

// The stage of a name as it came from a report or a file; none for a name outside the table.
std::optional<Stage> stageNamed(std::string_view name);
// The rank of a reported name: 0 for a name outside the table.
int stageRank(std::string_view name);

}  // namespace kv
