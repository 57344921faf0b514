// Builds a small asset table the way the build step builds the real one.
#pragma once

#include <zstd.h>

#include <deque>
#include <string>
#include <vector>

#include "desktop/assets.h"

namespace kovra_desktop::assets {

// A small table built the way the build step builds the real one.
class TableBuilder {
 public:
  TableBuilder& add(std::string path, const std::string& plain) {
    std::string packed(ZSTD_compressBound(plain.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
    paths_.push_back(std::move(path));
    blobs_.push_back(std::move(packed));
    sizes_.push_back(plain.size());
    return *this;
  }
  AssetTable build() {
    entries_.clear();
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back(
          {paths_[i],
           {reinterpret_cast<const unsigned char*>(blobs_[i].data()), blobs_[i].size()},
           sizes_[i]});
    }
    return {entries_, script_hashes_, documents_};
  }
  std::vector<std::string_view> script_hashes_ = {"'sha256-script'"};
  std::vector<std::string_view> index_hashes_ = {"'sha256-inline'"};
  std::vector<DocumentHashes> documents_ = {{"/index.html", index_hashes_}};

 private:
  std::deque<std::string> paths_, blobs_;
  std::vector<std::size_t> sizes_;
  std::vector<Entry> entries_;
};

}  // namespace kovra_desktop::assets
