// Areas and placement (not yet built).
#include "linker/lkarea.h"

namespace skarn {

void read_area_record(LinkContext&) {}
void area_declare(LinkContext&, const std::string&, uint32_t, uint32_t) {}
void add_range(LinkContext&, Area&, uint32_t, uint32_t) {}
void apply_bases(LinkContext&) {}
void place_areas(LinkContext&) {}
Area* find_area(LinkContext&, std::string_view) { return nullptr; }

}  // namespace skarn
