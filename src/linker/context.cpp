/*
 * Ties a link's messages to the caller's streams and destroys its module states where their types
 * are complete.
 */
#include "linker/context.h"

#include "linker/coff.h"
#include "linker/debug.h"
#include "linker/lkelf.h"
#include "linker/lklib.h"
#include "linker/optimize.h"

namespace skarn {

LinkContext::LinkContext(std::ostream& out, std::ostream& err) {
  diag.out = &out;
  diag.err = &err;
}

LinkContext::~LinkContext() = default;

}  // namespace skarn
