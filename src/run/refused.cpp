// refused: the kinds of input refused with a converter's name (see refused.h).
#include "run/refused.h"

#include <cstring>

const RefusedKind kRefusedKinds[] = {
    {"P1", 2, true, "a plain PBM image (P1)", "ppmtoppm converts it"},
    {"P4", 2, true, "a PBM image (P4)", "ppmtoppm converts it"},
    {"P2", 2, true, "a plain PGM image (P2)", "ppmtoppm converts it"},
    {"P5", 2, true, "a PGM image (P5)", "ppmtoppm converts it"},
    {"P3", 2, true, "a plain PPM image (P3, text)", "ppmtoppm writes the binary form"},
    {"P7", 2, true, "a PAM image (P7)", "pamtopnm converts it"},
    {"\x89PNG", 4, false, "a PNG image", "pngtopnm converts it"},
    {"\xFF\xD8\xFF", 3, false, "a JPEG image", "jpegtopnm converts it"},
    {"GIF87a", 6, false, "a GIF image", "giftopnm or ImageMagick's convert converts it"},
    {"GIF89a", 6, false, "a GIF image", "giftopnm or ImageMagick's convert converts it"},
    {"II*\0", 4, false, "a TIFF image", "tifftopnm or ImageMagick's convert converts it"},
    {"MM\0*", 4, false, "a TIFF image", "tifftopnm or ImageMagick's convert converts it"},
    {"BM", 2, false, "a BMP image", "bmptopnm or ImageMagick's convert converts it", true},
};
const std::size_t kRefusedKindCount = sizeof kRefusedKinds / sizeof kRefusedKinds[0];

namespace {

// Whether some byte of the word after its first n is not printable text (a BMP's size and
// reserved zeros follow its "BM"; a text that begins "BMW" is no BMP).
bool BinaryAfter(const PPMHeader &h, std::size_t n) {
    for (auto k = n; k < static_cast<std::size_t>(h.tagLength); ++k) {
        const auto c = static_cast<unsigned char>(h.tag[k]);
        if (c < 0x21 || c > 0x7e) return true;
    }
    return false;
}

}  // namespace

const RefusedKind *RefusedAs(const PPMHeader &h) {
    const auto length = static_cast<std::size_t>(h.tagLength);
    for (const RefusedKind &k : kRefusedKinds) {
        if (k.wholeWord ? length != k.length : (!h.tagAtStart || length < k.length)) continue;
        if (std::memcmp(h.tag, k.start, k.length) != 0) continue;
        if (!k.binary || BinaryAfter(h, k.length)) return &k;
    }
    return nullptr;
}
