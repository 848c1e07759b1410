// The Code Compressor at its strongest level (-Z). It works on its own copy of
// the decoded text, one unit per instruction: peephole clean-ups, repeats
// chosen by net saving, created procedures placed in blocks near their
// callers, and every transfer given its shortest form that reaches after
// final placement. The driver keeps whichever of -O and -Z is smaller.
#pragma once

#include <memory>

#include "linker/context.h"
#include "linker/optimize.h"

namespace skarn {

// A finished -Z run over a job of its own (text, vectors and literals held
// apart from the image), ready for compressor_apply; null when -Z cannot run
// on this program (wrap-around devices, placeholders with two-word calls) or
// gave up. Never writes the image.
std::unique_ptr<CompressionJob> compress_strongest(LinkContext& ctx);

}  // namespace skarn
