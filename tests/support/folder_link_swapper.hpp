#pragma once
// A local process racing the program: a thread that keeps swapping a folder for a link to
// another folder (and back) until it is destroyed. In between, the name is briefly missing.
#include <stdio.h>

#include <filesystem>
#include <thread>

namespace calvenmoor::testing {

class FolderLinkSwapper {
 public:
  // `folder` must exist; the link to `target` is made beside it.
  FolderLinkSwapper(std::filesystem::path folder, const std::filesystem::path& target)
      : folder_(std::move(folder)), aside_(folder_.string() + ".real"), link_(folder_.string() + ".link") {
    std::filesystem::create_symlink(target, link_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ::rename(folder_.c_str(), aside_.c_str());
        ::rename(link_.c_str(), folder_.c_str());
        ::rename(folder_.c_str(), link_.c_str());
        ::rename(aside_.c_str(), folder_.c_str());
      }
    });
  }
  // Stops with the folder back in place.
  ~FolderLinkSwapper() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::filesystem::path folder_, aside_, link_;
  std::jthread thread_;
};

}  // namespace calvenmoor::testing
