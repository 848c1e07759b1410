// Writes a synthetic link of realistic shape for the link benchmark: an
// interrupt vector module and N program modules with function-label
// literals, text (every T record followed by its R record, with LDI, CALL and
// RCALL relocations), idata/data/bss and some EEPROM data, a start module
// that defines the bounds the Code Compressor needs ("__text_start",
// "__func_lit_start"), plus a response file that links them all. The output
// is a pure function of the arguments.
//
//   link_gen_tool DIR [MODULES]     (default 400 modules: about 60 000 text
//                                    words and 6 000 global symbols; 874
//                                    modules give 128 K words)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kFunctions = 12;  // per module
constexpr int kVariables = 3;   // per module, 8 bytes of data in all (2+2+4)
constexpr int kVectors = 26;

// A small deterministic generator, so that every run writes the same files.
struct Lcg {
  uint64_t s;
  uint32_t next(uint32_t n) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33) % n;
  }
};

// Names built with snprintf: GCC 12 misreads chains of string additions at -O3.
std::string label(const char* fmt, int m, int j = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, m, j);
  return buf;
}
// Names of the kind C programs have: a module prefix and a verb or noun,
// of varied length ("_uart17_init", "_timer42_buffer").
const char* const kModuleWords[] = {"uart",  "timer", "adc",   "spi",   "twi",    "lcd",
                                    "key",   "crc",   "fifo",  "motor", "sensor", "eeprom",
                                    "clock", "pwm",   "servo", "menu",  "shell",  "log"};
const char* const kFunctionWords[] = {"init", "read",   "write", "get",   "set",   "start",
                                      "stop", "update", "poll",  "flush", "reset", "handler"};
const char* const kVariableWords[] = {"count", "buffer", "state"};

std::string fn(int m, int j) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "_%s%d_%s", kModuleWords[m % std::size(kModuleWords)], m,
                kFunctionWords[j]);
  return buf;
}
std::string var(int m, int j) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "_%s%d_%s", kModuleWords[m % std::size(kModuleWords)], m,
                kVariableWords[j]);
  return buf;
}

struct Item {
  int mode;
  int index;  // position in the T record's value list (2 = first data byte)
  int target;
  bool addend;
};

// Collects bytes and relocation items and writes them as T/R pairs of at
// most 14 data bytes, never splitting an instruction.
class Writer {
 public:
  Writer(std::FILE* f, int area_slot) : f_(f), slot_(area_slot) {}
  void instr(std::vector<int> bytes, std::vector<Item> items = {}) {
    if (bytes_.size() + bytes.size() > 14) flush();
    for (Item& it : items) {
      it.index += static_cast<int>(bytes_.size()) + 2;
      items_.push_back(it);
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void flush() {
    if (bytes_.empty()) return;
    std::fprintf(f_, "T %02X %02X", offset_ & 0xFF, (offset_ >> 8) & 0xFF);
    for (int b : bytes_) std::fprintf(f_, " %02X", b);
    std::fprintf(f_, "\nR 00 00 %02X 00", slot_);
    for (const Item& it : items_) {
      std::fprintf(f_, " %02X %02X %02X %02X", it.mode, it.index, it.target & 0xFF,
                   (it.target >> 8) & 0xFF);
      if (it.addend) std::fprintf(f_, " 00 00");
    }
    std::fprintf(f_, "\n");
    offset_ += static_cast<int>(bytes_.size());
    bytes_.clear();
    items_.clear();
  }

 private:
  std::FILE* f_;
  int slot_;
  int offset_ = 0;
  std::vector<int> bytes_;
  std::vector<Item> items_;
};

// Symbol slots of one module, in S-record order.
struct Slots {
  std::vector<std::string> names;
  std::map<std::string, int> index;
  int ref(const std::string& n) {
    auto [it, added] = index.emplace(n, static_cast<int>(names.size()));
    if (added) names.push_back(n);
    return it->second;
  }
};

constexpr int R_SYMREF = 0x02, R_WORDADR = 0x10, R_IMM8 = 0x20, R_HIBYTE = 0x40, R_BRANCH12 = 0x80;

std::FILE* open_out(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  if (!f) {
    std::perror(p.c_str());
    std::exit(1);
  }
  return f;
}

void write_vectors(const std::filesystem::path& dir, int modules) {
  std::FILE* f = open_out(dir / "vectors.o");
  std::fprintf(f, "XL\nH 1 areas %X global symbols\nM vectors\nA vector size %X flags 0\n",
               kVectors, kVectors * 4);
  for (int v = 0; v < kVectors; ++v) std::fprintf(f, "S %s Ref0000\n", fn(v % modules, 0).c_str());
  Writer w(f, 0);
  for (int v = 0; v < kVectors; ++v)
    w.instr({0x0C, 0x94, 0, 0}, {{R_WORDADR | R_SYMREF, 2, v, false}});
  w.flush();
  std::fclose(f);
}

// The start module declares func_lit, idata and text in the order of every
// other module: were text declared before idata, idata would follow all of
// the text and, past the first 128 KB, lie across a range boundary (the
// startup code copies idata as one block, so the link refuses that).
void write_start(const std::filesystem::path& dir) {
  std::FILE* f = open_out(dir / "start.o");
  std::fprintf(f,
               "XL\nH 3 areas 2 global symbols\nM start\nA func_lit size 0 flags 0\n"
               "S __func_lit_start Def0000\nA idata size 0 flags 0\nA text size 0 flags 0\n"
               "S __text_start Def0000\n");
  std::fclose(f);
}

void write_module(const std::filesystem::path& dir, int m, int modules, Lcg& rng) {
  // Decide the code first: the S records (and their slots) come before it.
  Slots slots;
  for (int j = 0; j < kFunctions; ++j) slots.ref(fn(m, j));
  for (int j = 0; j < kVariables; ++j) slots.ref(var(m, j));
  struct Fn {
    int var_slot, call_slot, filler;
  };
  std::vector<Fn> code;
  for (int j = 0; j < kFunctions; ++j) {
    const int other = static_cast<int>(rng.next(modules));
    const int v =
        slots.ref(var(static_cast<int>(rng.next(modules)), static_cast<int>(rng.next(kVariables))));
    const int c = slots.ref(fn(other, static_cast<int>(rng.next(kFunctions))));
    code.push_back({v, c, 6 + (j & 1)});  // 12.5 words per function on average
  }
  int text_size = 0;
  std::vector<int> fn_offset;
  for (const Fn& c : code) {
    fn_offset.push_back(text_size);
    text_size += 2 * (2 + 2 + 1 + c.filler + 1);
  }
  const bool has_eeprom = m % 50 == 0;

  std::FILE* f = open_out(dir / label("m%d.o", m));
  std::fprintf(f, "XL\nH %X areas %zX global symbols\nM mod%d\n", has_eeprom ? 6 : 5,
               slots.names.size(), m);
  // idata comes before text, so that it stays in one range when text grows
  // past the first 128 KB.
  std::fprintf(f, "A func_lit size 4 flags 0\nA idata size 8 flags 0\nA text size %X flags 0\n",
               text_size);
  for (int j = 0; j < kFunctions; ++j)
    std::fprintf(f, "S %s Def%04X\n", fn(m, j).c_str(), fn_offset[j]);
  std::fprintf(f, "A data size 8 flags 20\n");
  for (int j = 0; j < kVariables; ++j)
    std::fprintf(f, "S %s Def%04X\n", var(m, j).c_str(), j < 2 ? 2 * j : 4);
  for (size_t s = kFunctions + kVariables; s < slots.names.size(); ++s)
    std::fprintf(f, "S %s Ref0000\n", slots.names[s].c_str());
  std::fprintf(f, "A bss size 4 flags 20\n");
  if (has_eeprom) std::fprintf(f, "A eeprom size 4 flags 0\n");

  // Slot 0: func_lit, two function labels (word addresses).
  Writer lit(f, 0);
  lit.instr({0, 0}, {{R_WORDADR | R_SYMREF, 0, 0, false}});
  lit.instr({0, 0}, {{R_WORDADR | R_SYMREF, 0, kFunctions - 1, false}});
  lit.flush();
  // Slot 2: text.
  Writer text(f, 2);
  for (int j = 0; j < kFunctions; ++j) {
    const Fn& c = code[j];
    text.instr({0x80, 0xE0}, {{R_IMM8 | R_SYMREF, 0, c.var_slot, true}});
    text.instr({0x90, 0xE0}, {{R_IMM8 | R_HIBYTE | R_SYMREF, 0, c.var_slot, true}});
    text.instr({0x0E, 0x94, 0, 0}, {{R_WORDADR | R_SYMREF, 2, c.call_slot, false}});
    text.instr({0x00, 0xD0}, {{R_BRANCH12 | R_SYMREF, 0, (j + 1) % kFunctions, false}});
    for (int k = 0; k < c.filler; ++k) text.instr({0x01 + k, 0x96});
    text.instr({0x08, 0x95});
  }
  text.flush();
  // Slot 1: idata, the initial values of this module's data.
  Writer init(f, 1);
  init.instr({m & 0xFF, 1, 2, 3, 4, 5, 6, 7});
  init.flush();
  if (has_eeprom) {
    Writer ee(f, 5);
    ee.instr({0xEE, m & 0xFF, 0, 1});
    ee.flush();
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: link_gen_tool DIR [MODULES]\n");
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  const int modules = argc > 2 ? std::atoi(argv[2]) : 400;
  if (modules < 1) {
    std::fprintf(stderr, "MODULES must be at least 1\n");
    return 1;
  }
  std::filesystem::create_directories(dir);
  write_vectors(dir, modules);
  write_start(dir);
  Lcg rng{12345};
  for (int m = 0; m < modules; ++m) write_module(dir, m, modules, rng);

  // Program memory of 256 KB after 0x68 bytes of vectors (doubled until it
  // holds the program: 312 bytes a module), 16 KB of RAM (64 KB when 12
  // bytes a module need more). One response file holds at most 512
  // arguments, so the module names go into files of 500 that the main one
  // names.
  const auto n = static_cast<uint32_t>(modules);
  uint32_t flash_end = 0x3FFFF;
  while (0x68 + 312 * n > flash_end) flash_end = flash_end * 2 + 1;
  const uint32_t ram_end = 0x100 + 12 * n > 0x43FF ? 0xFFFF : 0x43FF;
  std::FILE* rsp = open_out(dir / "link.rsp");
  std::fprintf(rsp, "-R -o prog -bfunc_lit:0x68.0x%X -bdata:0x100.0x%X -beeprom:0\n", flash_end,
               ram_end);
  std::fprintf(rsp, "vectors.o\nstart.o\n");
  for (int first = 0; first < modules; first += 500) {
    const std::string part = label("files%d.rsp", first / 500);
    std::fprintf(rsp, "@%s\n", part.c_str());
    std::FILE* names = open_out(dir / part);
    for (int m = first; m < modules && m < first + 500; ++m) std::fprintf(names, "m%d.o\n", m);
    std::fclose(names);
  }
  std::fclose(rsp);
  return 0;
}
