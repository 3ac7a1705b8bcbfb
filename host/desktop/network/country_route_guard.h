#pragma once
// The country route guard: a wrapper around the adapter's device that withholds from the tunnel
// every packet bound for the mainland-China list, and answers the sending application at once with
// a TCP reset or an ICMP / ICMPv6 no-route error instead of letting it wait for a time-out. The
// refusals are bounded (a token bucket of 100 a second with a burst of 128, at most 64 waiting)
// and each is written within 100 ms, so a flood of withheld packets or a full adapter ring costs
// little and stalls nothing. Downlink packets pass unfiltered.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "host/base/clock.h"
#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/country/dataset.h"
#include "host/desktop/network/bypass_routes.h"
#include "host/desktop/store/bypass.h"
#include "host/tunnel/client/client.h"

namespace kv::desktop {

inline constexpr std::size_t kGuardReplyQueue = 64;
inline constexpr double kGuardRefusalsPerSecond = 100;
inline constexpr double kGuardRefusalBurst = 128;
inline constexpr auto kGuardReplyWriteLimit = std::chrono::milliseconds(100);

extern const ErrTag errInvalidCountryDevice;  // "invalid country routing device"
extern const ErrTag errInvalidPacketRead;     // "invalid packet read"

// A token bucket, full at creation, refilled by the clock's time. Thread-safe.
class tokenBucket {
 public:
  tokenBucket(Clock& clock, double perSecond, double burst);
  bool take();

 private:
  std::mutex mu_;
  Clock& clock_;
  double perSecond_, burst_, tokens_;
  MonoTime last_;
};

// Whether the packet's destination lies in the list (IPv4 bytes 16-19, IPv6 bytes 24-39).
bool capturedCN(std::span<const std::uint8_t> packet, const country::Dataset& data);

// The device unchanged unless bypass and the mainland-China switch are both on; else a guard over
// it. `tunnelV6` is invalid without a lease (the derived address stands in, and the IPv4 address
// must then be a host of 10.77.0.0/24 from .2 to .254); with a lease that grants no IPv6 address it
// is the zero IPv6 address, and the guard then withholds without refusing. `failed` is called once
// if a refusal write fails for another reason than its time limit.
Result<std::unique_ptr<tunnel::Device>> wrapCountryRouteDevice(std::unique_ptr<tunnel::Device> device,
                                                               const IpAddr& tunnelV4,
                                                               std::function<void(const Err&)> failed,
                                                               const IpAddr& tunnelV6, bool bypassEnabled,
                                                               std::span<const BypassRule> rules, bool chinaMainland,
                                                               Clock& clock,
                                                               const CountrySource& countryList = country::Default);

Result<std::unique_ptr<tunnel::Device>> newCountryRouteGuard(std::unique_ptr<tunnel::Device> device,
                                                             const IpAddr& tunnelV4, std::function<void(const Err&)> failed,
                                                             const IpAddr& tunnelV6, Clock& clock,
                                                             const CountrySource& countryList = country::Default);

}  // namespace kv::desktop
