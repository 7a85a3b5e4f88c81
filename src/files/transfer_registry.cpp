#include "files/transfer_registry.hpp"

namespace calvenmoor {

std::shared_ptr<TransferRegistry> new_transfer_registry() { return std::make_shared<TransferRegistry>(); }

}  // namespace calvenmoor
