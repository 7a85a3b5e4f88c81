#pragma once
// The registry of uploads in progress.
#include <memory>

namespace calvenmoor {

class TransferRegistry {};

std::shared_ptr<TransferRegistry> new_transfer_registry();

}  // namespace calvenmoor
