#pragma once
// The control-plane client as a connection asks for it: the host binds the manager's
// ConnectionClient to its one Client and the process's trusted clock.

#include <memory>

#include "host/desktop/control/client.h"
#include "host/desktop/manager/connection_manager.h"

namespace kv::trustedtime {
class Clock;
}

namespace kv::desktop {

// `trusted` null: no trusted-time preparation and an empty "trustedTime".
std::shared_ptr<ConnectionClient> clientConnection(std::shared_ptr<Client> client,
                                                   std::shared_ptr<trustedtime::Clock> trusted);

}  // namespace kv::desktop
