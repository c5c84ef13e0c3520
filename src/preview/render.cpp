#include "preview/render.h"

namespace fh::preview {

namespace {
Status notYet() { return Fail("preview renderers are not built yet"); }
}  // namespace

Status RenderImage(const RenderEnv&, Deadline, const std::string&, const std::string&,
                   std::string_view, Box) {
  return notYet();
}
Status RenderHeif(const RenderEnv&, Deadline, const std::string&, const std::string&, Box) {
  return notYet();
}
Status RenderPdf(const RenderEnv&, Deadline, const std::string&, const std::string&, Box) {
  return notYet();
}
Status RenderVideo(const RenderEnv&, Deadline, const std::string&, const std::string&, Box) {
  return notYet();
}
Status RenderDerived(const RenderEnv&, Deadline, const std::string&, const std::string&, Box) {
  return notYet();
}
JpegFacts JpegInfo(const std::string&) { return {}; }
int TiffOrientation(std::span<const uint8_t>) { return 1; }
std::string Filter(Box, int) { return ""; }
Status Run(const RenderEnv&, Deadline, const std::string&, const std::vector<std::string>&) {
  return notYet();
}

}  // namespace fh::preview
