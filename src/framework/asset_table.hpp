// The embedded frontend: each file of frontend/dist, brotli-compressed, by its
// absolute path ("/index.html"). The table is generated at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace asset_table {

struct Asset {
  std::string_view path;            // "/assets/index-abc.js"
  const unsigned char* compressed;  // brotli stream
  std::size_t compressed_size;
  std::size_t size;  // bytes after decompression
};

// Every embedded file, sorted by path.
std::span<const Asset> all();

}  // namespace asset_table
