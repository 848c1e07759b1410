// Whole links of hand-written object lines inside one process: both passes
// over the same lines with the end-of-pass-1 steps of the driver between
// them, and helpers that catch the typed exit and read written files back.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "linker/lkarea.h"
#include "linker/lkexpr.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "reader_fixture.h"
#include "util/exit.h"

namespace skarn::testing {

struct PlaceFixture : LinkFixture {
  void feed_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) feed({line.c_str()});
  }
  // What the driver does between the passes.
  void end_first_pass() {
    apply_global_definitions(ctx);
    apply_bases(ctx);
    place_areas(ctx);
    if (ctx.layout.image_size == 0)
      ctx.layout.image_size = image_size_for(ctx.layout.flash_end, false);
    image_create(ctx, ctx.options.fill_pattern, ctx.layout.image_size);
  }
  void pass1(const std::vector<std::string>& lines) {
    start(0);
    feed_lines(lines);
    end_first_pass();
  }
  void link(const std::vector<std::string>& lines) {
    pass1(lines);
    start(1);
    feed_lines(lines);
  }
  void base(const char* text) { add_base_definition(ctx, text, false); }
  uint32_t symbol(const char* name) {
    uint32_t v = 0xDEADBEEF;
    symbol_find_value(ctx, name, v);
    return v;
  }
  std::vector<uint8_t> bytes(uint32_t address, uint32_t n) const {
    auto begin = ctx.image->bytes.begin() + address;
    return {begin, begin + n};
  }
};

// Exit status of f, or -1 when it returns normally.
inline int exit_status(const std::function<void()>& f) {
  try {
    f();
  } catch (const ExitRequest& e) {
    return e.status();
  }
  return -1;
}

// Everything written to a temporary stream.
inline std::string read_back(std::FILE* f) {
  std::string s;
  std::fflush(f);
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

inline std::string read_file(const std::string& name) {
  std::string s;
  if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return s;
}

}  // namespace skarn::testing
