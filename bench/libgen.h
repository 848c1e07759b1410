// Synthetic library links for the library-processing benchmark: an archive
// of `modules` modules of which `needed` are pulled in through reference
// chains from one main object, plus the same link with the needed modules
// already extracted into one object file (the link without any archive).
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace skarn::bench {

struct LibraryLink {
  int modules = 2000;
  int needed = 300;
  int chain = 10;  // needed modules per reference chain
};

inline std::string libgen_fn(int i) {
  static const char* const stems[] = {"str", "mem", "fmt", "div", "io", "flt", "crc", "lcd"};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s_%s_%d", stems[i % 8], stems[(i / 8) % 8], i);
  return buf;
}

// One module: two definitions and one reference, 32 bytes of text in four
// T records, the first a CALL to the referenced function.
inline std::string libgen_module(int i, const std::string& ref) {
  char head[160];
  std::snprintf(head, sizeof head,
                "XL\nH 1 areas 3 global symbols\nM %s.c\nA text size 20 flags 0\n",
                libgen_fn(i).c_str());
  std::string m = head;
  m += "S " + libgen_fn(i) + " Def0000\n";
  m += "S " + libgen_fn(i) + "_alt Def0010\n";
  m += "S " + ref + " Ref0000\n";
  m += "T 00 00 0E 94 00 00 0F 92 1F 92\nR 00 00 00 00 12 04 02 00\n";
  for (int t = 1; t < 4; t++) {
    char rec[96];
    std::snprintf(rec, sizeof rec, "T %02X 00 80 91 00 01 90 E0 08 95\nR 00 00 00 00\n", t * 8);
    m += rec;
  }
  return m;
}

// Writes dir/main.o, dir/libbench.a and dir/selected.o (the needed modules
// in archive order, as library processing extracts them).
inline void write_library_link(const std::string& dir, const LibraryLink& p) {
  const int stride = p.needed > 0 ? p.modules / p.needed : p.modules + 1;
  auto is_needed = [&](int i) { return i % stride == 0 && i / stride < p.needed; };
  std::ofstream lib(dir + "/libbench.a", std::ios::binary);
  std::ofstream sel(dir + "/selected.o", std::ios::binary);
  for (int i = 0; i < p.modules; i++) {
    std::string ref;
    if (is_needed(i)) {
      // Needed module j calls needed module j+1 of its chain; the chain's
      // last one calls back to its head (a cycle selection must stop at).
      const int j = i / stride;
      ref = (j + 1) % p.chain != 0 && j + 1 < p.needed ? libgen_fn((j + 1) * stride)
                                                       : libgen_fn((j - j % p.chain) * stride);
    } else {
      // Not-needed modules call each other and the needed ones, as library
      // modules do; none of that selects anything.
      ref = libgen_fn((i * 7 + 3) % p.modules);
    }
    const std::string m = libgen_module(i, ref);
    lib << ".start\n" << m << ".end\n";
    if (is_needed(i)) sel << m;
  }
  std::ofstream main(dir + "/main.o", std::ios::binary);
  const int heads = (p.needed + p.chain - 1) / p.chain;
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "XL\nH 1 areas %X global symbols\nM main.c\nA text size %X flags 0\n", heads + 1,
                heads * 4);
  main << buf << "S main Def0000\n";
  for (int c = 0; c < heads; c++) main << "S " << libgen_fn(c * p.chain * stride) << " Ref0000\n";
  for (int c = 0; c < heads; c++) {
    std::snprintf(buf, sizeof buf, "T %02X %02X 0E 94 00 00\nR 00 00 00 00 12 04 %02X %02X\n",
                  (c * 4) & 0xFF, (c * 4) >> 8, (c + 1) & 0xFF, (c + 1) >> 8);
    main << buf;
  }
}

}  // namespace skarn::bench
