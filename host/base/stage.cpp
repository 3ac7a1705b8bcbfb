#include "host/base/stage.h"

namespace kv {

namespace {
// A name read back from a file or a report must find one stage.
constexpr bool namesDistinct() {
  for (std::size_t i = 0; i < std::size(kStageTable); ++i) {
    for (std::size_t j = i + 1; j < std::size(kStageTable); ++j) {
      if (kStageTable[i].name == kStageTable[j].name) return false;
    }
  }
  return true;
}
static_assert(namesDistinct());
}  // namespace

std::optional<Stage> stageNamed(std::string_view name) {
  for (const auto& row : kStageTable) {
    if (row.name == name) return row.stage;
  }
  return std::nullopt;
}

int stageRank(std::string_view name) {
  auto s = stageNamed(name);
  return s ? stageRank(*s) : 0;
}

}  // namespace kv
