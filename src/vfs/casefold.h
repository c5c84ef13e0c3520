// Comparison of file names without regard to letter case, as a disk that
// ignores letter case (FAT, exFAT, NTFS, HFS+, APFS) treats them.
#pragma once

#include <string_view>

namespace fh::vfs {

// Whether two UTF-8 names are equal under Unicode simple case folding: one code
// point maps to one code point, so "Straße" and "STRASSE" differ while "Ärger"
// and "äRGER" are equal. Bytes that are not valid UTF-8 compare as bytes.
bool FoldEqual(std::string_view a, std::string_view b);

}  // namespace fh::vfs
