// The preview manager: thumbnails of images, videos and documents, rendered
// by outside programs and kept in the cache folder.
//
// So far it only takes the requests to render a file ahead of time that every
// finished upload makes; rendering and the cache come with the renderers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"

namespace fh::preview {

class Manager {
 public:
  // A manager keeping its cache in `cache_dir`, with a copy of the settings.
  static std::unique_ptr<Manager> New(std::string cache_dir, config::PreviewSettings settings);

  // Asks for previews of a newly written file to be made ahead of time.
  // Never blocks the caller.
  void Enqueue(int64_t node_id, std::string_view etag, std::string_view real_path,
               std::string_view name);

  const std::string& CacheDir() const { return cache_dir_; }
  const config::PreviewSettings& Settings() const { return settings_; }

 private:
  Manager(std::string cache_dir, config::PreviewSettings settings)
      : cache_dir_(std::move(cache_dir)), settings_(std::move(settings)) {}

  const std::string cache_dir_;
  const config::PreviewSettings settings_;
};

}  // namespace fh::preview
