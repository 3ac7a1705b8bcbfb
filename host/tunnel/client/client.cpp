/*
 * Checks a session's key and lane report for consistency and turns the report structs into JSON
 * objects. The check reads nothing but the report itself, and the conversions never call it, so an
 * inconsistent report is converted as readily as a good one. Each conversion builds a fresh object
 * key by key, and a session event nests the object made for its renewal snapshot. The key strings
 * are written out by hand, so renaming a struct field leaves the output unchanged.
 */
#include "host/tunnel/client/client.h"

#include "host/transport/keys.h"
#include "host/wire/record.h"

namespace kv::tunnel {

const ErrTag errPrimaryResumeUnavailable{"primary resume unavailable"};
const ErrTag errCleanupPending{"client cleanup pending actual return"};

namespace {

// Inclusive bound for both the used and the peak figure: 992 passes, 993 fails.
constexpr std::int64_t kMaxAdmission = 992;

OrderedJson laneJson(const ClientLaneState& l) {
  OrderedJson j = OrderedJson::object();
  j["txKeyEpoch"] = l.TxEpoch;
  j["rxKeyEpoch"] = l.RxEpoch;
  j["txRecordsRemaining"] = l.TxRemaining;
  return j;
}

// Writes all N elements, default ones too, so a reader can rely on position and length.
template <class T, std::size_t N>
OrderedJson listJson(const std::array<T, N>& a) {
  OrderedJson j = OrderedJson::array();
  for (const auto& v : a) j.push_back(v);
  return j;
}

}  // namespace

bool RecordState::Valid() const {
  if (Channels < 0 || Channels > kMaxReportedLanes) return false;
  if (AdmissionUsed < 0 || AdmissionUsed > kMaxAdmission || AdmissionPeak < 0 || AdmissionPeak > kMaxAdmission ||
      AdmissionWaits < 0) {
    return false;
  }
  const bool v2 = Protocol == transport::kAlpnV2;
  // The budget caps each reported lane's remaining records; it follows the protocol because the
  // two have different key limits.
  const std::uint64_t budget = v2 ? wire::kKeyBudget : wire::kRekeyInterval;
  if (v2 && Channels > 1) return false;
  // Walks every slot, not just the reported ones. With Channels = 2, lanes 0 and 1 need nonzero
  // epochs and a count within budget, while lanes 2 and 3 must still be default.
  for (int i = 0; i < kMaxReportedLanes; ++i) {
    const ClientLaneState& l = Lanes[static_cast<std::size_t>(i)];
    if (i < Channels) {
      if (l.TxEpoch == 0 || l.RxEpoch == 0 || l.TxRemaining > budget) return false;
    } else if (l != ClientLaneState{}) {
      return false;
    }
  }
  // The epochs pinned to 1 here are the report's own; the loop asks only that a v2 lane's be
  // nonzero.
  if (v2) return !Enabled && TxEpoch == 1 && RxEpoch == 1 && TxRemaining <= wire::kKeyBudget;
  if (Protocol == transport::kAlpnV3) {
    return Enabled && TxEpoch != 0 && RxEpoch != 0 && TxRemaining <= wire::kRekeyInterval;
  }
  return false;
}

OrderedJson toJson(const RecordState& s) {
  OrderedJson j = OrderedJson::object();
  if (s.Channels != 0) j["wssChannelCount"] = s.Channels;
  OrderedJson lanes = OrderedJson::array();
  // Unused lanes are written as zeros, so the array keeps its length whatever Channels says.
  for (const auto& l : s.Lanes) lanes.push_back(laneJson(l));
  j["lanes"] = std::move(lanes);
  if (s.AdmissionUsed != 0) j["laneAdmissionUsed"] = s.AdmissionUsed;
  if (s.AdmissionPeak != 0) j["laneAdmissionPeak"] = s.AdmissionPeak;
  if (s.AdmissionWaits != 0) j["laneAdmissionWaits"] = s.AdmissionWaits;
  if (!s.Protocol.empty()) j["negotiatedProtocol"] = s.Protocol;
  j["rekeyEnabled"] = s.Enabled;
  j["txKeyEpoch"] = s.TxEpoch;
  j["rxKeyEpoch"] = s.RxEpoch;
  j["txRecordsRemaining"] = s.TxRemaining;
  return j;
}

OrderedJson toJson(const RenewalSnapshot& s) {
  OrderedJson events = OrderedJson::array();
  // Slots past Count are written too; a reader needs Count to tell them from noted events.
  for (const auto& e : s.Events) {
    OrderedJson j = OrderedJson::object();
    j["Event"] = e.Event;
    j["Sequence"] = e.Sequence;
    j["AtUnixMS"] = e.AtUnixMS;
    j["RemainingMS"] = e.RemainingMS;
    events.push_back(std::move(j));
  }
  OrderedJson j = OrderedJson::object();
  j["Events"] = std::move(events);
  j["Count"] = s.Count;
  j["Total"] = s.Total;
  return j;
}

OrderedJson toJson(const ClientSessionEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["Renewal"] = toJson(e.Renewal);
  j["FlowLive"] = listJson(e.FlowLive);
  j["FlowClosing"] = listJson(e.FlowClosing);
  j["FlowFrozen"] = listJson(e.FlowFrozen);
  j["FlowRefs"] = listJson(e.FlowRefs);
  j["UncertainWrites"] = e.UncertainWrites;
  j["AtUS"] = e.AtUS;
  j["Active"] = listJson(e.Active);
  j["Phase"] = e.Phase;
  j["Epoch"] = e.Epoch;
  j["Lane"] = e.Lane;
  j["QUIC"] = e.QUIC;
  j["Probe"] = e.Probe;
  j["ElapsedUS"] = e.ElapsedUS;
  j["Up"] = listJson(e.Up);
  j["Down"] = listJson(e.Down);
  j["Bindings"] = listJson(e.Bindings);
  j["Drops"] = e.Drops;
  return j;
}

}  // namespace kv::tunnel
