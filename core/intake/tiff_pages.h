#pragma once
// Which frames of a TIFF are pages. A scanner or archiving program may store, beside each page,
// reduced-resolution copies of it (previews, thumbnails) or a transparency mask; those are no
// pages of the paper and are neither counted nor sent.
#include <filesystem>
#include <string_view>
#include <vector>

namespace tavilo {

// The 0-based top-level directories (the frames libvips' "page" option counts) that hold a
// full-resolution image, in file order. A directory is left out when its NewSubfileType marks
// it a reduced-resolution version or a transparency mask of another image, or its old
// SubfileType says reduced-resolution. Images kept in SubIFDs are not top-level directories
// and never frames. {0} when the directories cannot be read, or none is a full image: the file
// is then one page and its failure, if any, comes when it is decoded.
std::vector<int> tiff_file_page_frames(const std::filesystem::path& file);
std::vector<int> tiff_page_frames(std::string_view bytes);

}  // namespace tavilo
