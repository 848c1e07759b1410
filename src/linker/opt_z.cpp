// -Z: the text becomes a list of units (one per instruction) whose transfers
// name their target unit, not a distance. Clean-ups delete NOPs, turn CALL+RET
// into JMP and drop a RET after an unconditional jump; repeats are read off a
// suffix array over unit symbols and taken greedily by net saving, as called
// procedures or, when they end the flow, as jumped-to tails; the procedures go
// in blocks after flow ends near their callers; and a relaxation gives every
// transfer its shortest form. Decoding is disavr's; remapping the vectors and
// literals, applying and the address map are the compressor driver's.
#include "linker/opt_z.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linker/disavr.h"
#include "linker/lksubs.h"
#include "util/suffixarray.h"

namespace skarn {

namespace {

constexpr uint16_t kRet = 0x9508;
constexpr int kMaxUnits = 255;   // longest repeat, in instructions
constexpr int64_t kNear = 1900;  // distance an RCALL is still expected to reach
// Runs of -Z over its own result: the second finds sequences that hold the
// first's calls (1 % off the corpus's largest program, 4 % off csmith code).
// The check of the result does not follow procedures of a third run inside
// those of the second, and refuses such results: two runs.
constexpr int kMaxRounds = 2;

enum class Kind : uint8_t { PLAIN, XFER, BRANCH };

// One instruction of the text, as -Z sees it.
struct Unit {
  uint32_t old = 0;   // word index in the text
  uint8_t words = 1;  // length in the text
  Kind kind = Kind::PLAIN;
  bool call = false;    // XFER: a call, else a jump
  bool fenced = false;  // inside a fenced region: kept exactly as it is
  bool label = false;   // a transfer, vector or literal lands here
  bool external = false;
  uint16_t refs = 0;  // transfers that land here (saturating)
  uint32_t marks = 0;
  uint16_t w0 = 0, w1 = 0;
  int32_t target = -1;     // XFER/BRANCH inside the text: unit index
  int64_t ext_target = 0;  // XFER outside the text: word address
};

// A unit of the rewritten text: from the program, a call site, or a word of a
// created procedure.
struct Item {
  Unit u;
  int32_t target = -1;  // XFER/BRANCH: item index
  uint8_t size = 1;
  bool movable_point = false;  // a procedure block may follow it
};

// How a procedure is entered and left: called and returning; entered by a
// jump, ending the flow itself; or called, ending in a jump to what the last
// unit of the sequence called (its callee then returns for the procedure).
enum class Mode : uint8_t { CALL, TAIL, CALL_TAIL };

struct ZRepeat {
  int32_t length = 0;  // units
  Mode mode = Mode::CALL;
  std::vector<int32_t> occs;
  bool dropped = false;
};

bool is_return(const Unit& x) {
  return x.kind == Kind::PLAIN && (x.w0 == 0x9508 || x.w0 == 0x9518);
}

bool is_indirect_jump(const Unit& x) {
  return x.kind == Kind::PLAIN && (x.w0 == 0x9409 || x.w0 == 0x9419);
}

// No instruction after it runs unless something transfers there.
bool ends_flow(const Unit& x) {
  return (x.kind == Kind::XFER && !x.call) || is_return(x) || is_indirect_jump(x);
}

// IN or OUT of SPL/SPH, LDS/STS of them in the data space, or an LDI of
// their data address into the low byte of X, Y or Z (to reach them by LD/ST).
bool touches_stack_pointer(const Unit& x) {
  if (x.kind != Kind::PLAIN) return false;
  if ((x.w0 & 0xF000) == 0xB000) {
    const unsigned io = ((x.w0 >> 5) & 0x30) | (x.w0 & 0xF);
    return io == 0x3D || io == 0x3E;
  }
  if ((x.w0 & 0xF000) == 0xE000) {
    const unsigned d = 16 + ((x.w0 >> 4) & 0xF);
    const unsigned k = ((x.w0 >> 4) & 0xF0) | (x.w0 & 0xF);
    return (d == 26 || d == 28 || d == 30) && (k == 0x5D || k == 0x5E);
  }
  return x.words == 2 && (x.w0 & 0xFC0F) == 0x9000 && (x.w1 == 0x5D || x.w1 == 0x5E);
}

bool within_rjmp_reach(int64_t d) {
  return d >= -2048 && d <= 2047;
}

void own_words(CodeBlock& b) {
  if (b.size == 0 || b.words == b.owned_words.data()) return;
  b.owned_words.assign(b.words, b.words + 2 * size_t{b.size});
  b.words = b.owned_words.data();
}

class Strongest {
 public:
  // `regions`: the procedures an earlier run created in this text ([begin,
  // end) in words). No repeat crosses their bounds and no block goes inside
  // one, so that each stays one stretch of the result.
  Strongest(LinkContext& ctx, CompressionJob& job, bool allow_long,
            std::vector<std::pair<uint32_t, uint32_t>> regions = {})
      : ctx_(ctx),
        job_(job),
        text_(job.text),
        allow_long_(allow_long),
        regions_(std::move(regions)),
        later_run_(!regions_.empty()) {
    std::sort(regions_.begin(), regions_.end());
  }

  // False when -Z cannot handle this text; the job is then not usable.
  bool run() {
    if (!build_units()) return false;
    clean_up();
    if (!build_main()) return false;
    choose_repeats();
    for (int round = 0; round < 64; round++) {
      if (!lay_out()) return false;
      if (!drop_unprofitable()) break;
    }
    return finish();
  }

 private:
  LinkContext& ctx_;
  CompressionJob& job_;
  CodeBlock& text_;
  bool allow_long_;
  std::vector<std::pair<uint32_t, uint32_t>> regions_;
  bool later_run_ = false;  // not the first run over the program
  int32_t n_main_ = 0;

  // The region holding text word w, or -1.
  int32_t region_of(uint32_t w) const {
    auto it = std::upper_bound(regions_.begin(), regions_.end(), std::make_pair(w, UINT32_MAX));
    if (it == regions_.begin()) return -1;
    --it;
    return w < it->second ? static_cast<int32_t>(it - regions_.begin()) : -1;
  }

  std::vector<Unit> units_;          // every instruction of the text
  std::vector<int32_t> unit_of_;     // word index -> unit starting there, or -1
  std::vector<bool> alive_;          // per unit: kept by the clean-ups
  std::vector<Unit> main_;           // the surviving units, in order
  std::vector<int32_t> main_of_;     // word index -> main unit it maps to (size+1)
  std::vector<int32_t> est_prefix_;  // estimated words before each main unit
  std::vector<ZRepeat> repeats_;

  // Layout results.
  std::vector<Item> items_;
  std::vector<int32_t> order_;         // item indices in address order
  std::vector<int32_t> addr_;          // per item: word offset in the new text
  std::vector<int32_t> item_of_main_;  // main unit -> its item (site), -1 inside occurrences
  std::vector<std::pair<int32_t, int32_t>> bodies_;  // per repeat: first item, item count
  int32_t total_ = 0;
  int32_t first_proc_addr_ = -1;

  bool build_units() {
    const uint32_t n = text_.size;
    // The fences of the plain compressor: a region closed before any return.
    std::vector<bool> fenced(n, false);
    auto length_at = [&](uint32_t i) { return std::max<uint32_t>(1, text_.info[i].length); };
    for (uint32_t i = 0; i < n;) {
      if (!(text_.info[i].marks & WI_REGION_START)) {
        i += length_at(i);
        continue;
      }
      uint32_t j = i + length_at(i);
      while (j < n && !(text_.info[j].marks & (WI_RETURN | WI_REGION_END))) j += length_at(j);
      if (j < n && (text_.info[j].marks & WI_REGION_END)) {
        for (uint32_t k = i; k <= j && k < n; k++) fenced[k] = true;
        i = j + length_at(j);
      } else {
        i += length_at(i);
      }
    }
    unit_of_.assign(n, -1);
    for (uint32_t i = 0; i < n;) {
      const WordInfo& info = text_.info[i];
      uint32_t len = std::max<uint32_t>(1, info.length);
      if (i + len > n) len = n - i;
      Unit x;
      x.old = i;
      x.words = static_cast<uint8_t>(len);
      x.marks = info.marks;
      x.w0 = text_.word(i);
      x.w1 = len == 2 ? text_.word(i + 1) : 0;
      x.fenced = fenced[i];
      if (info.marks & (WI_CALL | WI_JUMP)) {
        x.kind = Kind::XFER;
        x.call = (info.marks & WI_CALL) != 0;
      } else if (info.marks & WI_BRANCH) {
        x.kind = Kind::BRANCH;
      }
      if (x.kind != Kind::PLAIN) {
        // A JMP or CALL names its target in full; the decoder's reading of it
        // guesses at bits past 128 KB and may place a JMP 0 at 0x10000.
        const int64_t t =
            len == 2 && x.kind == Kind::XFER
                ? ((int64_t{((x.w0 >> 3) & 0x3E) | (x.w0 & 1)} << 16 | x.w1) - text_.start_pc)
                : text_.targets[i];
        if (t < 0 || t >= int64_t{n}) {
          if (x.kind == Kind::BRANCH) return false;
          x.external = true;
          x.ext_target = int64_t{text_.start_pc} + t;
        } else {
          x.target = static_cast<int32_t>(t);  // a word index until build_main
        }
      }
      unit_of_[i] = static_cast<int32_t>(units_.size());
      units_.push_back(x);
      i += len;
    }
    // Every label must start an instruction.
    for (uint32_t i = 0; i < n; i++)
      if ((text_.info[i].marks & WI_TARGET) && unit_of_[i] < 0) return false;
    for (Unit& x : units_)
      if (x.kind != Kind::PLAIN && !x.external && unit_of_[x.target] < 0) return false;
    return true;
  }

  bool word_is_label(uint32_t w) const { return (text_.info[w].marks & WI_TARGET) != 0; }

  // NOPs that no skip depends on go; CALL+RET becomes JMP where the callee
  // never reads its own return address or above (its caller's lies there
  // then); a RET right after an unconditional jump goes. A deleted unit's
  // label passes to the next unit kept, so a RET that would inherit one stays.
  void clean_up() {
    // The analysis of callees runs over the units as they are.
    main_ = units_;
    for (Unit& x : main_)
      if (x.kind != Kind::PLAIN && !x.external)
        x.target = unit_of_[static_cast<uint32_t>(x.target)];
    alive_.assign(units_.size(), true);
    int32_t prev = -1;
    bool pending_label = false;
    for (size_t k = 0; k < units_.size(); k++) {
      Unit& x = units_[k];
      const bool labelled = pending_label || word_is_label(x.old);
      if (!x.fenced && (x.marks & WI_NOP) && !(x.marks & WI_SKIPPED)) {
        alive_[k] = false;
        pending_label = labelled;
        continue;
      }
      if (x.kind == Kind::PLAIN && x.w0 == kRet && !x.fenced && !labelled &&
          !(x.marks & WI_SKIPPED) && prev >= 0) {
        Unit& p = units_[static_cast<size_t>(prev)];
        const Unit& callee = main_[static_cast<size_t>(prev)];
        if (p.kind == Kind::XFER && !p.fenced && !(p.marks & WI_SKIPPED) &&
            (!p.call || (!p.external && stack_clean(callee.target)))) {
          p.call = false;
          alive_[k] = false;
          pending_label = false;
          continue;
        }
      }
      pending_label = false;
      prev = static_cast<int32_t>(k);
    }
    // Its answers were about units, not about the units kept.
    main_.clear();
    clean_.clear();
    clean_budget_ = kCleanBudget;
  }

  bool build_main() {
    const uint32_t n = text_.size;
    std::vector<int32_t> main_of_unit(units_.size() + 1);
    int32_t next = 0;
    for (size_t k = 0; k < units_.size(); k++) {
      main_of_unit[k] = next;
      if (alive_[k]) {
        main_.push_back(units_[k]);
        next++;
      }
    }
    main_of_unit[units_.size()] = next;
    const int32_t m = next;
    // Words map to the unit kept at or after them; second words to the next.
    main_of_.assign(n + 1, m);
    for (uint32_t i = 0; i < n; i++) {
      if (unit_of_[i] >= 0) {
        main_of_[i] = main_of_unit[static_cast<size_t>(unit_of_[i])];
      } else {
        uint32_t j = i;
        while (j < n && unit_of_[j] < 0) j++;
        main_of_[i] = j < n ? main_of_unit[static_cast<size_t>(unit_of_[j])] : m;
      }
    }
    for (Unit& x : main_) {
      if (x.kind == Kind::PLAIN || x.external) continue;
      x.target = main_of_[static_cast<uint32_t>(x.target)];
      if (x.target >= m) return false;  // a transfer to the end of the text
    }
    for (uint32_t i = 0; i < n; i++) {
      if (!word_is_label(i)) continue;
      const int32_t u = main_of_[i];
      if (u >= m) return false;
      Unit& x = main_[static_cast<size_t>(u)];
      x.label = true;
      x.refs = static_cast<uint16_t>(std::min<uint32_t>(0xFFFF, uint32_t{x.refs} + text_.refs[i]));
    }
    // Estimated size of each unit once shortened.
    est_prefix_.assign(static_cast<size_t>(m) + 1, 0);
    for (int32_t u = 0; u < m; u++) est_prefix_[u + 1] = est_prefix_[u] + est_size(main_[u]);
    return true;
  }

  int32_t est_size(const Unit& x) const {
    if (x.kind == Kind::BRANCH) return 1;
    if (x.kind == Kind::PLAIN || x.fenced) return x.words;
    if (!allow_long_) return 1;
    const int64_t from = int64_t{text_.start_pc} + x.old;
    const int64_t to = x.external
                           ? x.ext_target
                           : int64_t{text_.start_pc} + main_[static_cast<size_t>(x.target)].old;
    return std::abs(to - from) <= kNear ? 1 : 2;
  }

  // ---- Repeats ---------------------------------------------------------------

  std::vector<std::bitset<kMaxUnits + 1>> valid_[3];  // per Mode
  std::vector<bool> taken_;

  struct Node {
    int32_t lmin, lmax;
    std::vector<int32_t> positions;  // ascending
  };
  std::vector<Node> nodes_;

  struct Choice {
    int32_t saving = 0;
    int32_t length = 0;
    Mode mode = Mode::CALL;
    std::vector<int32_t> occs;
  };

  // The second round reads jumps by distance, so that jumps inside a
  // sequence (an if-else) match; jumps out of it then cannot move.
  bool relative_jumps_ = false;

  bool relative_jump(const Unit& x) const {
    return relative_jumps_ && x.kind == Kind::XFER && !x.call && !x.external;
  }

  std::vector<int32_t> symbols() const {
    std::unordered_map<uint64_t, int32_t> ids;
    std::vector<int32_t> sym(main_.size());
    for (size_t u = 0; u < main_.size(); u++) {
      const Unit& x = main_[u];
      uint64_t key;
      if (x.fenced) {
        key = (uint64_t{3} << 60) | u;  // never repeats
      } else if (x.kind == Kind::PLAIN) {
        key = (uint64_t{x.words} << 56) | (uint64_t{x.w1} << 16) | x.w0;
      } else if (relative_jump(x)) {
        key = (uint64_t{4} << 60) | static_cast<uint32_t>(x.target - static_cast<int32_t>(u));
      } else if (x.kind == Kind::XFER) {
        const uint64_t where =
            x.external ? static_cast<uint32_t>(x.ext_target) : static_cast<uint32_t>(x.target);
        key = (uint64_t{1} << 60) | (uint64_t{x.call} << 59) | (uint64_t{x.external} << 58) | where;
      } else {
        // Relative, in units: a procedure keeps the shape of its body.
        const auto rel = static_cast<uint32_t>(x.target - static_cast<int32_t>(u));
        key = (uint64_t{2} << 60) | (uint64_t{static_cast<uint16_t>(x.w0 & 0xFC07)} << 32) | rel;
      }
      auto [it, fresh] = ids.emplace(key, static_cast<int32_t>(ids.size()));
      sym[u] = it->second;
    }
    return sym;
  }

  // Whether the code reached from `entry` on a call never reads the stack
  // above the return address: no stack-pointer access, no POP without its
  // PUSH, no indirect transfer, every RET with the stack as entered, every
  // callee the same. Unknown code (outside the text, too much to follow)
  // counts as reading it. A callee still being followed counts as clean: any
  // read would show up on the path being followed.
  enum class Clean : uint8_t { UNKNOWN, OPEN, YES, NO };
  std::vector<Clean> clean_;
  static constexpr int64_t kCleanBudget = 400000;
  int64_t clean_budget_ = kCleanBudget;

  int32_t clean_depth_ = 0;
  int64_t open_hits_ = 0;

  bool stack_clean(int32_t entry) {
    if (clean_.empty()) clean_.assign(main_.size(), Clean::UNKNOWN);
    const Clean state = clean_[static_cast<size_t>(entry)];
    if (state == Clean::OPEN) open_hits_++;
    if (state == Clean::YES || state == Clean::OPEN) return true;
    if (state == Clean::NO) return false;
    clean_[static_cast<size_t>(entry)] = Clean::OPEN;
    const int64_t hits_before = open_hits_;
    clean_depth_++;
    const bool ok = follow_clean(entry);
    clean_depth_--;
    // A nested answer that assumed a callee still open holds only once that
    // callee is known; it is worked out again next time.
    Clean result = ok ? Clean::YES : Clean::NO;
    if (ok && clean_depth_ > 0 && open_hits_ != hits_before) result = Clean::UNKNOWN;
    clean_[static_cast<size_t>(entry)] = result;
    return ok;
  }

  bool follow_clean(int32_t entry) {
    const auto m = static_cast<int32_t>(main_.size());
    std::unordered_map<int32_t, int32_t> depth_at;
    std::vector<std::pair<int32_t, int32_t>> work{{entry, 0}};
    auto reach = [&](int32_t u, int32_t d) {
      if (u < 0 || u >= m) return false;
      auto [it, fresh] = depth_at.emplace(u, d);
      if (fresh) work.emplace_back(u, d);
      return it->second == d;
    };
    depth_at.emplace(entry, 0);
    while (!work.empty()) {
      if (--clean_budget_ < 0) return false;
      const auto [u, d] = work.back();
      work.pop_back();
      const Unit& x = main_[static_cast<size_t>(u)];
      if (x.kind == Kind::BRANCH) {
        if (!reach(x.target, d) || !reach(u + 1, d)) return false;
        continue;
      }
      if (x.kind == Kind::XFER) {
        if (x.external) return false;
        if (!x.call) {
          if (!reach(x.target, d)) return false;
          continue;
        }
        if (x.target == u + 1 || !stack_clean(x.target) || !reach(u + 1, d)) return false;
        continue;
      }
      if (x.w0 == kRet) {
        if (d != 0) return false;
        continue;
      }
      if (is_return(x) || is_indirect_jump(x) || (x.w0 & 0xFFEF) == 0x9509) return false;
      if (touches_stack_pointer(x) || (x.marks & WI_EXCLUDED)) return false;
      int32_t nd = d;
      if (x.marks & WI_PUSH) nd++;
      if ((x.marks & WI_POP) && --nd < 0) return false;
      if (!reach(u + 1, nd)) return false;
      if ((x.marks & WI_SKIP) && !reach(u + 2, nd)) return false;
    }
    return true;
  }

  // Which lengths from each start make a sequence that may become a called
  // procedure, or a tail entered by a jump.
  void find_valid() {
    const auto m = static_cast<int32_t>(main_.size());
    for (auto& v : valid_) v.assign(static_cast<size_t>(m), {});
    std::vector<int32_t> internal, waiting;
    for (int32_t p = 0; p < m; p++) {
      const Unit& f = main_[p];
      if (f.fenced || (f.marks & WI_SKIPPED)) continue;
      int balance = 0;
      bool call_ok = true;
      int32_t pending = -1;
      int32_t hard_end = m;
      internal.clear();
      waiting.clear();
      for (int32_t k = 0; k < kMaxUnits && p + k < hard_end; k++) {
        const int32_t u = p + k;
        const Unit& x = main_[u];
        if (x.fenced) break;
        if (k > 0 && !regions_.empty() && region_of(x.old) != region_of(f.old)) break;
        const bool call_ok_before = call_ok;
        if (k > 0 && x.label) {
          // Only a label that one branch of the sequence reaches may move.
          if (x.refs != 1) break;
          if (std::find(internal.begin(), internal.end(), u) == internal.end())
            waiting.push_back(u);
        }
        if (x.kind == Kind::BRANCH || relative_jump(x)) {
          const int32_t t = x.target;
          if (t < p || main_[t].refs != 1) break;
          internal.push_back(t);
          if (t <= u) {
            waiting.erase(std::remove(waiting.begin(), waiting.end(), t), waiting.end());
          } else {
            pending = std::max(pending, t);
          }
        } else if (x.kind == Kind::XFER) {
          // A called procedure may call on only where the callee never looks
          // past its own return address (the procedure's sits there too).
          if (!x.call || x.external || !stack_clean(x.target) || x.target == u + 1) call_ok = false;
          if (!x.external) {
            if (x.target >= p && x.target <= u) break;
            if (x.target > u) hard_end = std::min(hard_end, x.target);
          }
        } else {
          if (is_return(x) || is_indirect_jump(x)) {
            call_ok = false;
          } else if (x.marks & WI_EXCLUDED) {
            break;
          }
          if (touches_stack_pointer(x) || (x.w0 & 0xFFEF) == 0x9509) call_ok = false;
          if (x.marks & WI_PUSH) balance++;
          if ((x.marks & WI_POP) && --balance < 0) call_ok = false;
        }
        if (!waiting.empty() || pending > u || (x.marks & WI_SKIP)) continue;
        const auto length = static_cast<size_t>(k + 1);
        if (call_ok && balance == 0) valid_[0][p].set(length);
        // Without a RET after it, a procedure whose last unit a skip passes
        // over would run on into whatever follows it.
        if (k > 0 && (x.marks & WI_SKIPPED)) continue;
        if (ends_flow(x)) valid_[1][p].set(length);
        if (x.kind == Kind::XFER && x.call && call_ok_before && balance == 0)
          valid_[2][p].set(length);
      }
    }
  }

  void find_nodes(const std::vector<int32_t>& sym) {
    const auto m = static_cast<int32_t>(sym.size());
    // Common prefixes count up to kMaxUnits: the suffixes that share that
    // many units form one run of the array, whatever their order in it, and
    // a node's positions are sorted below.
    std::vector<int32_t> sa(static_cast<size_t>(m));
    std::vector<int32_t> lcp(static_cast<size_t>(m) + 1, 0);
    suffix_array(sym.data(), static_cast<uint32_t>(m), sa.data());
    lcp_array(sym.data(), static_cast<uint32_t>(m), sa.data(), lcp.data());
    for (int32_t i = 1; i < m; i++) lcp[i] = std::min(lcp[i], kMaxUnits);
    struct Open {
      int32_t lcp, lb;
    };
    std::vector<Open> stack{{0, 0}};
    for (int32_t i = 1; i <= m; i++) {
      const int32_t cur = i < m ? lcp[i] : 0;
      int32_t lb = i - 1;
      while (cur < stack.back().lcp) {
        const Open top = stack.back();
        stack.pop_back();
        const int32_t parent = std::max(cur, stack.back().lcp);
        const int32_t lmin = std::max(parent + 1, 2);
        if (top.lcp >= lmin) {
          Node nd{lmin, top.lcp, {sa.begin() + top.lb, sa.begin() + i}};
          std::sort(nd.positions.begin(), nd.positions.end());
          nodes_.push_back(std::move(nd));
        }
        lb = top.lb;
      }
      if (cur > stack.back().lcp) stack.push_back({cur, lb});
    }
  }

  Choice evaluate(const Node& nd) const {
    Choice best;
    std::vector<int32_t> free(nd.positions.size());
    for (size_t j = 0; j < nd.positions.size(); j++) {
      const int32_t p = nd.positions[j];
      int32_t f = 0;
      while (f < nd.lmax && p + f < static_cast<int32_t>(main_.size()) && !taken_[p + f]) f++;
      free[j] = f;
    }
    std::vector<int32_t> occs;
    for (int32_t length = nd.lmax; length >= nd.lmin; length--) {
      for (const Mode mode : {Mode::CALL, Mode::TAIL, Mode::CALL_TAIL}) {
        // A later run makes called procedures only: one entered by a jump,
        // or ending in one, could then continue an earlier procedure's
        // return, which the check of the result does not follow.
        if (later_run_ && mode != Mode::CALL) continue;
        occs.clear();
        int32_t last_end = -1;
        for (size_t j = 0; j < nd.positions.size(); j++) {
          const int32_t p = nd.positions[j];
          if (p < last_end || free[j] < length) continue;
          if (!valid_[static_cast<int>(mode)][p].test(static_cast<size_t>(length))) continue;
          occs.push_back(p);
          last_end = p + length;
        }
        if (occs.size() < 2) continue;
        const int32_t words = est_prefix_[occs[0] + length] - est_prefix_[occs[0]];
        const int64_t center = (int64_t{main_[occs.front()].old} + main_[occs.back()].old) / 2;
        int32_t saving = -words - (mode == Mode::CALL ? 1 : 0);
        for (const int32_t o : occs) {
          const bool near = !allow_long_ || std::abs(int64_t{main_[o].old} - center) <= kNear;
          saving += words - (near ? 1 : 2);
        }
        if (saving > best.saving) best = {saving, length, mode, occs};
      }
    }
    return best;
  }

  // Greedy by net saving; a node's saving only falls as others take words,
  // so a stale value in the queue is an upper bound (lazy re-evaluation).
  void choose_repeats() {
    taken_.assign(main_.size(), false);
    for (const bool relative : {false, true}) {
      relative_jumps_ = relative;
      nodes_.clear();
      find_valid();
      find_nodes(symbols());
      choose_round();
    }
  }

  void choose_round() {
    std::priority_queue<std::pair<int32_t, int32_t>> queue;
    for (size_t i = 0; i < nodes_.size(); i++) {
      const Choice c = evaluate(nodes_[i]);
      if (c.saving > 0) queue.emplace(c.saving, -static_cast<int32_t>(i));
    }
    while (!queue.empty()) {
      const int32_t i = -queue.top().second;
      queue.pop();
      Choice c = evaluate(nodes_[static_cast<size_t>(i)]);
      if (c.saving <= 0) continue;
      if (!queue.empty() && c.saving < queue.top().first) {
        queue.emplace(c.saving, -i);
        continue;
      }
      for (const int32_t o : c.occs)
        for (int32_t k = 0; k < c.length; k++) taken_[o + k] = true;
      repeats_.push_back({c.length, c.mode, std::move(c.occs), false});
      queue.emplace(c.saving, -i);  // what is left of it may still pay
    }
  }

  // ---- Layout ----------------------------------------------------------------

  bool lay_out() {
    const auto m = static_cast<int32_t>(main_.size());
    items_.clear();
    std::vector<int32_t> site(static_cast<size_t>(m), -1), inside(static_cast<size_t>(m), 0);
    for (size_t r = 0; r < repeats_.size(); r++) {
      if (repeats_[r].dropped) continue;
      for (const int32_t o : repeats_[r].occs) {
        site[o] = static_cast<int32_t>(r);
        for (int32_t k = 1; k < repeats_[r].length; k++) inside[o + k] = 1;
      }
    }
    // The program's units and the call sites, in order.
    item_of_main_.assign(static_cast<size_t>(m), -1);
    std::vector<int32_t> proc_of_site;  // per main item: repeat it calls, or -1
    for (int32_t u = 0; u < m; u++) {
      if (inside[u]) continue;
      Item it;
      if (site[u] >= 0) {
        const ZRepeat& r = repeats_[static_cast<size_t>(site[u])];
        it.u.kind = Kind::XFER;
        it.u.call = r.mode != Mode::TAIL;
        it.u.old = main_[u].old;
        it.u.words = 2;
      } else {
        it.u = main_[u];
      }
      item_of_main_[u] = static_cast<int32_t>(items_.size());
      proc_of_site.push_back(site[u]);
      items_.push_back(it);
    }
    const auto n_main = static_cast<int32_t>(items_.size());
    n_main_ = n_main;
    for (int32_t k = 0; k < n_main; k++) {
      Item& it = items_[k];
      if (proc_of_site[k] >= 0 || it.u.kind == Kind::PLAIN || it.u.external) continue;
      it.target = item_of_main_[it.u.target];
      if (it.target < 0) return false;
    }
    // The procedure bodies.
    bodies_.assign(repeats_.size(), {-1, 0});
    for (size_t r = 0; r < repeats_.size(); r++) {
      const ZRepeat& rep = repeats_[r];
      if (rep.dropped) continue;
      const int32_t first = static_cast<int32_t>(items_.size());
      const int32_t o = rep.occs[0];
      for (int32_t k = 0; k < rep.length; k++) {
        Item it;
        it.u = main_[o + k];
        const bool inside_body = !it.u.external && it.u.kind != Kind::PLAIN && it.u.target >= o &&
                                 it.u.target < o + rep.length;
        if (inside_body) {
          it.target = first + (it.u.target - o);
        } else if (it.u.kind == Kind::XFER && !it.u.external) {
          it.target = item_of_main_[it.u.target];
          if (it.target < 0) return false;
        }
        items_.push_back(it);
      }
      if (rep.mode == Mode::CALL_TAIL) items_.back().u.call = false;
      if (rep.mode == Mode::CALL) {
        Item ret;
        ret.u.w0 = kRet;
        items_.push_back(ret);
      }
      bodies_[r] = {first, static_cast<int32_t>(items_.size()) - first};
    }
    for (int32_t k = 0; k < n_main; k++)
      if (proc_of_site[k] >= 0)
        items_[k].target = bodies_[static_cast<size_t>(proc_of_site[k])].first;

    // Where blocks may go: after a flow end that nothing skips, outside any
    // fence and any conditional branch's span; and at the end.
    std::vector<int32_t> span(static_cast<size_t>(n_main) + 1, 0);
    for (int32_t k = 0; k < n_main; k++) {
      const Item& it = items_[k];
      if (it.u.kind != Kind::BRANCH) continue;
      const int32_t a = std::min(k, it.target), b = std::max(k, it.target);
      span[a]++;
      span[b]--;
    }
    std::vector<int32_t> est_addr(static_cast<size_t>(n_main) + 1, 0);
    for (int32_t k = 0; k < n_main; k++) {
      const Item& it = items_[k];
      const int32_t s = it.u.kind == Kind::PLAIN || it.u.fenced ? it.u.words : 1;
      est_addr[k + 1] = est_addr[k] + s;
    }
    std::vector<int32_t> points, point_addr;
    int32_t open = 0;
    for (int32_t k = 0; k < n_main; k++) {
      open += span[k];
      const Item& it = items_[k];
      const bool last = k + 1 == n_main;
      const bool fence_inside =
          !last &&
          ((it.u.fenced && items_[k + 1].u.fenced) ||
           (region_of(it.u.old) >= 0 && region_of(it.u.old) == region_of(items_[k + 1].u.old)));
      if (last || (open == 0 && ends_flow(it.u) && !(it.u.marks & WI_SKIPPED) && !fence_inside)) {
        points.push_back(k);
        point_addr.push_back(est_addr[k + 1]);
      }
    }
    if (n_main == 0) return false;
    // Each procedure goes to the point nearest the middle of its callers.
    std::vector<std::vector<int32_t>> block(static_cast<size_t>(n_main));
    for (size_t r = 0; r < repeats_.size(); r++) {
      const ZRepeat& rep = repeats_[r];
      if (rep.dropped) continue;
      const int32_t lo = est_addr[item_of_main_[rep.occs.front()]];
      const int32_t hi = est_addr[item_of_main_[rep.occs.back()]];
      const int32_t mid = (lo + hi) / 2;
      auto it = std::lower_bound(point_addr.begin(), point_addr.end(), mid);
      size_t j = static_cast<size_t>(it - point_addr.begin());
      if (j == point_addr.size() || (j > 0 && mid - point_addr[j - 1] < point_addr[j] - mid)) j--;
      block[static_cast<size_t>(points[j])].push_back(static_cast<int32_t>(r));
    }
    order_.clear();
    first_proc_addr_ = -1;
    std::vector<bool> in_proc(items_.size(), false);
    for (int32_t k = 0; k < n_main; k++) {
      order_.push_back(k);
      for (const int32_t r : block[static_cast<size_t>(k)]) {
        const auto [first, count] = bodies_[static_cast<size_t>(r)];
        for (int32_t q = first; q < first + count; q++) {
          order_.push_back(q);
          in_proc[q] = true;
        }
      }
    }
    return relax(in_proc);
  }

  // Least sizes that reach: every transfer starts short and grows only when
  // out of reach, so growing never undoes another's fit needlessly.
  bool relax(const std::vector<bool>& in_proc) {
    for (Item& it : items_) {
      if (it.u.kind == Kind::PLAIN)
        it.size = it.u.words;
      else if (it.u.kind == Kind::BRANCH)
        it.size = 1;
      else
        it.size = it.u.fenced ? it.u.words : 1;
    }
    addr_.assign(items_.size(), 0);
    const int64_t base = text_.start_pc;
    for (int pass = 0;; pass++) {
      int32_t a = 0;
      for (const int32_t q : order_) {
        addr_[q] = a;
        a += items_[q].size;
      }
      total_ = a;
      bool grown = false;
      for (const int32_t q : order_) {
        Item& it = items_[q];
        if (it.u.kind != Kind::XFER || it.size != 1) continue;
        const int64_t to = it.u.external ? it.u.ext_target : base + addr_[it.target];
        if (within_rjmp_reach(to - (base + addr_[q]) - 1)) continue;
        if (!allow_long_ || it.u.fenced) return false;
        it.size = 2;
        grown = true;
      }
      if (!grown) break;
      if (pass > 100000) return false;
    }
    for (const int32_t q : order_) {
      const Item& it = items_[q];
      if (it.u.kind != Kind::BRANCH) continue;
      const int64_t k = int64_t{addr_[it.target]} - addr_[q] - 1;
      if (k < -64 || k > 63) return false;
    }
    if (base + total_ > 0x10000) return false;
    first_proc_addr_ = total_;
    for (const int32_t q : order_)
      if (in_proc[q]) {
        first_proc_addr_ = addr_[q];
        break;
      }
    return true;
  }

  // A repeat whose procedure does not pay once placed is given up.
  bool drop_unprofitable() {
    bool any = false;
    for (size_t r = 0; r < repeats_.size(); r++) {
      ZRepeat& rep = repeats_[r];
      if (rep.dropped) continue;
      const auto [first, count] = bodies_[r];
      int32_t body = 0;
      for (int32_t q = first; q < first + count; q++) body += items_[q].size;
      const int32_t words = body - (rep.mode == Mode::CALL ? 1 : 0);
      int32_t saving = -body;
      for (const int32_t o : rep.occs) saving += words - items_[item_of_main_[o]].size;
      if (saving <= 0) {
        rep.dropped = true;
        any = true;
      }
    }
    return any;
  }

  uint16_t encode(const Item& it, int32_t q, uint16_t* second) const {
    const int64_t base = text_.start_pc;
    switch (it.u.kind) {
      case Kind::PLAIN:
        *second = it.u.w1;
        return it.u.w0;
      case Kind::BRANCH: {
        const int64_t k = int64_t{addr_[it.target]} - addr_[q] - 1;
        return static_cast<uint16_t>((it.u.w0 & 0xFC07) | ((k & 0x7F) << 3));
      }
      case Kind::XFER:
        break;
    }
    const int64_t to = it.u.external ? it.u.ext_target : base + addr_[it.target];
    if (it.size == 1) {
      const int64_t d = to - (base + addr_[q]) - 1;
      return static_cast<uint16_t>((it.u.call ? 0xD000 : 0xC000) | (d & 0x0FFF));
    }
    *second = static_cast<uint16_t>(to & 0xFFFF);
    const uint16_t high = static_cast<uint16_t>(((to >> 16) & 0x3E) << 3 | ((to >> 16) & 1));
    return static_cast<uint16_t>((it.u.call ? 0x940E : 0x940C) | high);
  }

  // With -D: what the run made (procedures by kind, sites and other
  // transfers left in their long form).
  void print_summary() const {
    int sites = 0, long_sites = 0, others = 0, long_others = 0, modes[3] = {0, 0, 0};
    std::vector<bool> is_site(items_.size(), false);
    for (const ZRepeat& rep : repeats_) {
      if (rep.dropped) continue;
      modes[static_cast<int>(rep.mode)]++;
      for (const int32_t o : rep.occs) {
        const auto q = static_cast<size_t>(item_of_main_[o]);
        sites++;
        long_sites += items_[q].size == 2;
        is_site[q] = true;
      }
    }
    for (const int32_t q : order_) {
      if (items_[q].u.kind != Kind::XFER || is_site[q]) continue;
      others++;
      long_others += items_[q].size == 2;
    }
    print_err(ctx_,
              "-Z: %d called, %d tail and %d tail-call procedures, %d sites (%d long), %d other "
              "transfers (%d long)\n",
              modes[0], modes[1], modes[2], sites, long_sites, others, long_others);
  }

  bool finish() {
    if (ctx_.options.compress_dumps > 0) print_summary();
    std::vector<uint16_t> words(static_cast<size_t>(total_));
    for (const int32_t q : order_) {
      const Item& it = items_[q];
      uint16_t second = 0;
      const uint16_t w = encode(it, q, &second);
      words[static_cast<size_t>(addr_[q])] = w;
      if (it.size == 2) words[static_cast<size_t>(addr_[q]) + 1] = second;
    }
    // New index of every old word: its unit's item; inside an occurrence or
    // deleted, the next unit of the program kept.
    const auto m = static_cast<int32_t>(main_.size());
    std::vector<int32_t> main_addr(static_cast<size_t>(m) + 1, 0);
    main_addr[m] = total_;
    for (int32_t u = m - 1; u >= 0; u--)
      main_addr[u] = item_of_main_[u] >= 0 ? addr_[item_of_main_[u]] : main_addr[u + 1];
    LabelMap labels;
    for (uint32_t i = 0; i < text_.size; i++) {
      text_.new_index[i] = main_addr[main_of_[i]];
      if (word_is_label(i)) labels.entries.push_back({static_cast<int32_t>(i), text_.new_index[i]});
      text_.info[i].marks &= ~(WI_DELETED | WI_REPLACED | WI_EXT);
    }
    job_.labels = std::move(labels);
    job_.compressed_text = code_block_own(text_.start_pc, words);
    job_.procs_start = text_.start_pc + static_cast<uint32_t>(first_proc_addr_);
    // Where each procedure lies, for the check of the result.
    job_.procedures.clear();
    for (const auto& [first, count] : bodies_) {
      if (first < 0 || count <= 0) continue;
      const int32_t last = first + count - 1;
      job_.procedures.emplace_back(static_cast<uint32_t>(addr_[first]),
                                   static_cast<uint32_t>(addr_[last] + items_[last].size));
    }
    // An earlier run's procedures: the stretch of the program's items from
    // each (what this run left of it, calls of its procedures included).
    std::vector<std::pair<int32_t, int32_t>> extent(regions_.size(), {INT32_MAX, -1});
    for (int32_t k = 0; k < n_main_; k++) {
      const int32_t r = region_of(items_[k].u.old);
      if (r < 0) continue;
      auto& [lo, hi] = extent[static_cast<size_t>(r)];
      lo = std::min(lo, addr_[k]);
      hi = std::max(hi, addr_[k] + items_[k].size);
    }
    for (const auto& [lo, hi] : extent)
      if (hi > lo)
        job_.procedures.emplace_back(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
    return true;
  }
};

std::vector<uint16_t> words_of(const CodeBlock& b) {
  std::vector<uint16_t> w(b.size);
  for (uint32_t i = 0; i < b.size; i++) w[i] = b.word(i);
  return w;
}

// Runs -Z again over the compressed text of `job` (sequences that hold the
// new calls may repeat now) and, when that is smaller, makes it the job's
// result: every address map goes through both runs. The first run's labels
// stay labels, and immediates that hold a code address stay where they are.
bool compress_again(LinkContext& ctx, CompressionJob& job, bool allow_long) {
  const CompressorParams p = compressor_params(ctx);
  CompressionJob next;
  next.vectors = code_block_own(job.vectors.start_pc, words_of(job.vectors));
  next.literals = code_block_own(job.literals.start_pc, words_of(job.literals));
  next.text = code_block_own(job.compressed_text.start_pc, words_of(job.compressed_text));
  next.in_run = true;
  disavr_vectors(ctx, next.vectors, next.text);
  mark_entry_targets(p, next.vectors, next.literals, next.text);
  disavr_block(ctx, next.text, nullptr);
  next.text_decoded = true;
  CodeBlock& t = next.text;
  for (const LabelEntry& e : job.labels.entries) {
    const auto i = static_cast<uint32_t>(e.new_index);
    if (i >= t.size) return false;
    t.info[i].marks |= WI_TARGET;
    if (t.refs[i] != UINT16_MAX) t.refs[i]++;
  }
  for (const CodeAddressField& f : ctx.compressor.code_addresses) {
    const int64_t w = f.position / 2 - int64_t{job.text.start_pc};
    if (f.kind != CodeAddressField::IMMEDIATE || w < 0 || w >= job.text.size) continue;
    const auto i = static_cast<uint32_t>(job.text.new_index[static_cast<size_t>(w)]);
    if (i < t.size) t.info[i].marks |= WI_EXCLUDED;
  }
  Strongest z(ctx, next, allow_long, job.procedures);
  if (!z.run() || next.compressed_text.size >= job.compressed_text.size) return false;
  retarget_entries(p, next.vectors, next.literals, next.text, next.labels);
  if (next.labels.failed) return false;

  auto through = [&](int32_t i) {
    return static_cast<uint32_t>(i) < t.size ? t.new_index[static_cast<size_t>(i)]
                                             : static_cast<int32_t>(next.compressed_text.size);
  };
  for (uint32_t i = 0; i < job.text.size; i++)
    job.text.new_index[i] = through(job.text.new_index[i]);
  for (LabelEntry& e : job.labels.entries) e.new_index = through(e.new_index);
  const uint32_t start = job.compressed_text.start_pc;
  const auto first_procs =
      static_cast<uint32_t>(through(static_cast<int32_t>(job.procs_start - start)));
  job.procs_start = std::min(start + first_procs, next.procs_start);
  job.compressed_text = std::move(next.compressed_text);
  job.vectors = std::move(next.vectors);
  job.literals = std::move(next.literals);
  // This run's procedures and the stretches that the earlier ones became.
  job.procedures = std::move(next.procedures);
  return true;
}

}  // namespace

std::unique_ptr<CompressionJob> compress_strongest(LinkContext& ctx) {
  if (ctx.options.wrap_size != 0) return nullptr;
  std::unique_ptr<CompressionJob> job = compressor_build_job(ctx);
  if (!job) return nullptr;
  ctx.compressor.call_size =
      job->vectors.size > 0 && (job->vectors.word(0) & 0xF000) == 0x9000 ? 2 : 1;
  const bool allow_long = ctx.compressor.call_size == 2;
  if ((allow_long && !ctx.branch_table.entries.empty()) ||
      uint64_t{job->text.start_pc} + job->text.size > 0x10000)
    return nullptr;
  own_words(job->vectors);
  own_words(job->literals);
  own_words(job->text);
  try {
    job->in_run = true;
    const CompressorParams p = compressor_params(ctx);
    disavr_vectors(ctx, job->vectors, job->text);
    mark_entry_targets(p, job->vectors, job->literals, job->text);
    disavr_block(ctx, job->text, nullptr);
    job->text_decoded = true;
    // Stored code addresses: their targets are labels, their immediates stay.
    mark_code_address_targets(ctx.compressor.code_addresses, job->text);
    Strongest z(ctx, *job, allow_long);
    if (!z.run()) return nullptr;
    retarget_entries(p, job->vectors, job->literals, job->text, job->labels);
    if (job->labels.failed) return nullptr;
    for (int round = 2; round <= kMaxRounds && compress_again(ctx, *job, allow_long); round++) {
    }
    retarget_code_addresses(ctx, *job, ctx.compressor.code_addresses, job->compressed_text);
  } catch (const CompressorAbandoned&) {
    return nullptr;
  }
  job->in_run = false;
  job->has_result = true;
  return job;
}

}  // namespace skarn
