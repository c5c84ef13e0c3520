// Running the server's own renderer of JPEG and PNG pictures (thumb.h) as a
// renderer program.
//
// The picture is rendered by a child process of this very binary,
// "<binary> render-thumb <out> <width> <height> <fit|cover> <quality>",
// started by Run of render.h like any outside renderer: under nice, with
// the time and address-space limits, in its own process group, dying with
// the server, behind the wall that lets it read only the source handed over
// as its standard input and write only in the folder of `out`.
#pragma once

#include <string>

#include "preview/render.h"
#include "util/error.h"

namespace fh::preview {

// Renders the JPEG or PNG picture `src` into `out` (see RenderImage) with
// the environment's quality.
[[nodiscard]] Status RenderOwn(const RenderEnv& env, Deadline limit, const std::string& src,
                               const std::string& out, Box box);

}  // namespace fh::preview
