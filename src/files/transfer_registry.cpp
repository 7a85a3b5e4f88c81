#include "files/transfer_registry.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace calvenmoor {

std::shared_ptr<TransferRegistry> new_transfer_registry() { return std::make_shared<TransferRegistry>(); }

float transfer_progress(std::uint64_t bytes_written, std::uint64_t file_size) {
  if (file_size == 0) return 0.0f;
  return static_cast<float>(bytes_written) / static_cast<float>(file_size);
}

OrderedJson ActiveTransferInfo::to_json() const {
  // The JSON writer prints doubles; the double nearest to the float's shortest decimal text
  // prints as that same text (0.1, not 0.10000000149011612).
  const double shortest = std::strtod(fmt::format("{}", progress).c_str(), nullptr);
  OrderedJson out;
  out["transfer_id"] = transfer_id;
  out["file_name"] = file_name;
  out["progress"] = shortest;
  return out;
}

boost::asio::awaitable<std::vector<ActiveTransferInfo>> active_transfer_list(TransferRegistry& registry) {
  std::vector<ActiveTransferInfo> list;
  auto uploads = co_await registry.uploads.read();
  for (const auto& [id, transfer] : *uploads) {
    auto guard = co_await transfer->mutex.lock();
    list.push_back({id, transfer->file_name, transfer_progress(transfer->bytes_written, transfer->file_size)});
  }
  co_return list;
}

}  // namespace calvenmoor
