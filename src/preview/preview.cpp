#include "preview/preview.h"

namespace fh::preview {

std::unique_ptr<Manager> Manager::New(std::string cache_dir, config::PreviewSettings settings) {
  return std::unique_ptr<Manager>(new Manager(std::move(cache_dir), std::move(settings)));
}

void Manager::Enqueue(int64_t, std::string_view, std::string_view, std::string_view) {
  // Nothing renders previews yet, so there is nothing to queue for.
}

}  // namespace fh::preview
