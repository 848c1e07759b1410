// The compressed program checked against the old one. Both texts are decoded
// here from their words; a walk in step through both pairs each old
// instruction with the new one that executes it (through the call or jump of
// a created procedure where the new program has one), and records where each
// old instruction went. The transfers, vectors, literals, stored code
// addresses and symbols are then checked against that image. The driver
// builds the input and acts on the verdict.
#include "linker/opt_verify.h"

#include <algorithm>

#include "linker/lkavr.h"
#include "linker/lkrloc.h"
#include "util/strutil.h"

namespace skarn {

namespace {

enum class Kind : uint8_t {
  PLAIN,     // falls through (ICALL and EICALL too: they return)
  JUMP,      // RJMP, JMP
  CALL,      // RCALL, CALL
  BRANCH,    // conditional relative branch
  SKIP,      // CPSE, SBRC, SBRS, SBIC, SBIS
  RETURN,    // RET, RETI
  INDIRECT,  // IJMP, EIJMP
};

struct Insn {
  uint32_t length = 1;
  Kind kind = Kind::PLAIN;
  int64_t target = -1;   // word address of JUMP, CALL, BRANCH
  bool skipped = false;  // as the previous instruction: a skip stood before it
};

bool unconditional(Kind k) {
  return k == Kind::JUMP || k == Kind::RETURN || k == Kind::INDIRECT;
}

int64_t wrapped(int64_t target, uint32_t wrap_words) {
  if (wrap_words == 0) return target;
  return ((target % wrap_words) + wrap_words) % wrap_words;
}

// The instruction at words[i], which lies at word address pc. The top four
// bits sort out most instructions at once: only 0x1, 0x9, 0xC, 0xD and 0xF
// hold transfers, skips, returns or two-word forms.
[[gnu::always_inline]] inline Insn decode(const std::vector<uint16_t>& words, size_t i, int64_t pc,
                                          uint32_t wrap_words) {
  const uint16_t w = words[i];
  Insn d;
  switch (w >> 12) {
    case 0x1:
      if ((w & 0xFC00) == 0x1000) d.kind = Kind::SKIP;  // CPSE
      break;
    case 0x9:
      if ((w & 0xFE0E) == AVR_JMP || (w & 0xFE0E) == AVR_CALL) {
        const uint16_t next = i + 1 < words.size() ? words[i + 1] : 0;
        d.length = 2;
        d.kind = (w & 0xFE0E) == AVR_JMP ? Kind::JUMP : Kind::CALL;
        d.target = (int64_t{(w >> 4) & 0x1F} << 17) | (int64_t{w & 1} << 16) | next;
      } else if ((w & 0xFC0F) == 0x9000) {
        d.length = 2;  // LDS, STS
      } else if ((w & 0xFD00) == 0x9900) {
        d.kind = Kind::SKIP;  // SBIC, SBIS
      } else if (w == AVR_RET || w == AVR_RETI) {
        d.kind = Kind::RETURN;
      } else if (w == 0x9409 || w == 0x9419) {
        d.kind = Kind::INDIRECT;  // IJMP, EIJMP
      }
      break;
    case 0xC:
    case 0xD: {
      d.kind = (w & AVR_OPCODE_MASK) == AVR_RJMP ? Kind::JUMP : Kind::CALL;
      const int32_t k = (w & 0x0FFF) >= 0x800 ? (w & 0x0FFF) - 0x1000 : (w & 0x0FFF);
      d.target = wrapped(pc + 1 + k, wrap_words);
      break;
    }
    case 0xF:
      if ((w & 0xF800) == 0xF000) {
        d.kind = Kind::BRANCH;
        const int32_t k = ((w >> 3) & 0x7F) >= 0x40 ? ((w >> 3) & 0x7F) - 0x80 : ((w >> 3) & 0x7F);
        d.target = pc + 1 + k;
      } else if ((w & 0xFC08) == 0xFC00) {
        d.kind = Kind::SKIP;  // SBRC, SBRS
      }
      break;
    default:
      break;
  }
  return d;
}

// A word that is one plain one-word instruction whatever follows it: no
// transfer, skip, return or two-word form. Exactly the words that decode()
// gives a plain kind and length 1.
[[gnu::always_inline]] inline bool plain_word(uint16_t w) {
  switch (w >> 12) {
    case 0x1:
      return (w & 0xFC00) != 0x1000;  // CPSE
    case 0x9:
      // LD, ST, PUSH, POP, ADIW, CBI, MUL and the like are plain; JMP, CALL,
      // LDS, STS, SBIC, SBIS, RET, RETI, IJMP and EIJMP are not.
      return (w & 0xFE0C) != 0x940C && (w & 0xFC0F) != 0x9000 && (w & 0xFD00) != 0x9900 &&
             w != AVR_RET && w != AVR_RETI && w != 0x9409 && w != 0x9419;
    case 0xC:
    case 0xD:
      return false;
    case 0xF:
      return (w & 0xF800) != 0xF000 && (w & 0xFC08) != 0xFC00;  // branches, SBRC, SBRS
    default:
      return true;
  }
}

// A transfer to check once every old instruction has its image. Targets are
// word addresses of 22 bits at most (or a little below 0).
struct Transfer {
  uint32_t old_index;
  int32_t old_target;
  int32_t new_target;
};

// One walk through a created procedure: where each old instruction it
// executed lies in the procedure (old indices grow along the walk), and its
// transfers, checked when the walk is done. Frames are kept per nesting
// depth and reused.
struct Frame {
  std::vector<std::pair<uint32_t, uint32_t>> local;  // old index, new index
  std::vector<Transfer> transfers;
  std::vector<size_t> pending;  // dropped NOPs waiting for the next image
  bool called = false;
  bool returns = false;  // a RET here returns from a called procedure
  bool plain = true;     // no drop, nested procedure, merged call or transfer out
  int pushed = 0;        // bytes pushed since the call, where `returns`

  void add(uint32_t old_index, uint32_t new_index) { local.emplace_back(old_index, new_index); }
  const std::pair<uint32_t, uint32_t>* find(uint32_t old_index) const {
    auto it = std::lower_bound(local.begin(), local.end(), std::make_pair(old_index, 0u));
    return it != local.end() && it->first == old_index ? &*it : nullptr;
  }
};

// What the first walk through a procedure showed.
struct Memo {
  bool known = false;
  bool simple = false;  // its occurrence is its words, all transfers inside
  bool called = false;
  bool returns = false;  // walked where a RET returns from a call
  size_t length = 0;     // old words of the occurrence
};

class Verifier {
 public:
  explicit Verifier(const VerifyInput& in)
      : in_(in),
        image_(in.old_text.size(), -1),
        immediates_(in.old_text.size(), 0),
        targeted_(in.old_text.size(), 0),
        entries_(in.procedures) {
    // The procedures' words as disjoint regions; each procedure is entered
    // at its first word and runs on inside its region. (A procedure's end
    // may be known only roughly once later runs have rewritten it.)
    auto by_begin = [](const VerifyProcedure& a, const VerifyProcedure& b) {
      return a.begin < b.begin;
    };
    std::vector<VerifyProcedure> ranges = in.procedures;
    std::sort(ranges.begin(), ranges.end(), by_begin);
    for (const VerifyProcedure& r : ranges) {
      if (r.end <= r.begin) continue;
      if (!regions_.empty() && r.begin <= regions_.back().end)
        regions_.back().end = std::max(regions_.back().end, r.end);
      else
        regions_.push_back(r);
    }
    std::sort(entries_.begin(), entries_.end(), by_begin);
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const VerifyProcedure& a, const VerifyProcedure& b) {
                                 return a.begin == b.begin;
                               }),
                   entries_.end());
    if (!entries_.empty()) entry_words_.resize(entries_.back().begin / 64 + 1);
    for (VerifyProcedure& e : entries_) {
      e.end = region_at(e.begin) ? region_at(e.begin)->end : e.begin;
      entry_words_[e.begin / 64] |= uint64_t{1} << (e.begin % 64);
    }
    memo_.resize(entries_.size());
    // At most one transfer an old instruction: no growing by copies.
    transfers_.reserve(in.old_text.size());
    for (const VerifyCodeAddress& c : in.code_addresses)
      if (c.immediate && c.text_index >= 0 &&
          static_cast<size_t>(c.text_index) < immediates_.size())
        immediates_[static_cast<size_t>(c.text_index)] = 1;
  }

  std::string run() {
    if (!walk_main()) return failure_;
    if (!check_transfers() || !check_vectors() || !check_literals() || !check_code_addresses() ||
        !check_symbols())
      return failure_;
    return {};
  }

 private:
  const VerifyInput& in_;
  // Old index -> new index of its instruction (or its site); texts stay
  // below 2^31 words.
  std::vector<int32_t> image_;
  std::vector<uint8_t> immediates_;
  std::vector<uint8_t> targeted_;         // old words that something transfers to or stores
  std::vector<uint64_t> entry_words_;     // a bit for each new word where a procedure begins
  std::vector<VerifyProcedure> regions_;  // disjoint, by begin
  std::vector<VerifyProcedure> entries_;  // per procedure: its first word, its region's end
  std::vector<Memo> memo_;                // per entry
  std::vector<Frame> frames_;
  std::vector<Transfer> transfers_;
  std::string failure_;

  int64_t old_pc(size_t i) const { return int64_t{in_.start_pc} + static_cast<int64_t>(i); }

  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  const VerifyProcedure* region_at(int64_t new_index) const {
    auto it =
        std::upper_bound(regions_.begin(), regions_.end(), new_index,
                         [](int64_t x, const VerifyProcedure& p) { return x < int64_t{p.begin}; });
    if (it == regions_.begin()) return nullptr;
    --it;
    return new_index < it->end ? &*it : nullptr;
  }

  const VerifyProcedure* entry_at(int64_t new_index) const {
    // Most calls and jumps enter no procedure: the bits answer those.
    if (new_index < 0 || static_cast<uint64_t>(new_index) / 64 >= entry_words_.size() ||
        !(entry_words_[static_cast<size_t>(new_index) / 64] >> (new_index % 64) & 1))
      return nullptr;
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), new_index,
                         [](const VerifyProcedure& p, int64_t x) { return int64_t{p.begin} < x; });
    return it != entries_.end() && it->begin == new_index ? &*it : nullptr;
  }

  // The procedure that a call or jump of the new text enters.
  const VerifyProcedure* entered(const Insn& n) const {
    if (n.kind != Kind::JUMP && n.kind != Kind::CALL) return nullptr;
    return entry_at(n.target - in_.start_pc);
  }

  // A procedure that ends its flow ends before x: its region ends there, or
  // another procedure begins.
  bool ends_at(size_t x, const VerifyProcedure& p) const {
    return x >= p.end || entry_at(static_cast<int64_t>(x)) != nullptr;
  }

  // An old instruction that the new program may leave out: a NOP (unless a
  // skip jumps over it; its image is the next instruction), or a return
  // right after an unconditional transfer that no skip passes over (never
  // reached by falling through; it gets no image, so nothing may target it).
  // A dropped NOP before it would take the image of what follows the return.
  bool droppable(size_t i, const Insn& previous, bool after_skip, bool nops_pending,
                 int64_t& image) const {
    if (after_skip) return false;
    if (in_.old_text[i] == 0x0000) {
      image = -2;  // the next instruction's
      return true;
    }
    const Insn o = decode(in_.old_text, i, old_pc(i), in_.wrap_words);
    if (o.kind == Kind::RETURN && unconditional(previous.kind) && !previous.skipped &&
        !nops_pending) {
      image = -1;
      return true;
    }
    return false;
  }

  // The old instruction at i; an equal word that is no transfer decodes as
  // the new one did.
  Insn old_insn(size_t i, const Insn& n, size_t j) const {
    if (n.kind != Kind::JUMP && n.kind != Kind::CALL && n.kind != Kind::BRANCH &&
        in_.old_text[i] == in_.new_text[j] && (n.length == 1 || i + 1 < in_.old_text.size()))
      return n;
    return decode(in_.old_text, i, old_pc(i), in_.wrap_words);
  }

  // A call followed by RET that the new program makes one jump to the
  // callee, which then returns for both (never after a skip, which would
  // skip only the call).
  // Returns the old index past the RET, or 0. NOPs between the two (the
  // second word of a shortened CALL) go with them.
  size_t tail_call(size_t i, const Insn& o, const Insn& n, bool after_skip) const {
    if (after_skip || o.kind != Kind::CALL || n.kind != Kind::JUMP) return 0;
    size_t r = i + o.length;
    while (r < in_.old_text.size() && in_.old_text[r] == 0x0000) r++;
    return r < in_.old_text.size() && in_.old_text[r] == AVR_RET ? r + 1 : 0;
  }

  void record_transfer(size_t i, const Insn& o, const Insn& n, int depth) {
    const Transfer tr{static_cast<uint32_t>(i), static_cast<int32_t>(o.target),
                      static_cast<int32_t>(n.target)};
    (depth < 0 ? transfers_ : frames_[static_cast<size_t>(depth)].transfers).push_back(tr);
  }

  // The old instruction at i executed by the new one at j (same stream).
  bool same(size_t i, const Insn& o, size_t j, const Insn& n, int depth) {
    if (o.kind == Kind::PLAIN && n.kind == Kind::PLAIN && o.length == 1 && n.length == 1 &&
        in_.old_text[i] == in_.new_text[j] && !immediates_[i])
      return true;  // the common case: one word, the same
    auto where = [&] {
      return strprintf("old %#llx, new %#llx", static_cast<unsigned long long>(old_pc(i)),
                       static_cast<unsigned long long>(in_.start_pc + j));
    };
    const bool transfer = o.kind == Kind::JUMP || o.kind == Kind::CALL || o.kind == Kind::BRANCH;
    if (o.kind != n.kind) return fail("instruction kinds differ at " + where());
    if (transfer) {
      if (o.kind == Kind::BRANCH && (in_.old_text[i] & 0xFC07) != (in_.new_text[j] & 0xFC07))
        return fail("branch conditions differ at " + where());
      record_transfer(i, o, n, depth);
      return true;
    }
    if (o.length != n.length) return fail("instruction lengths differ at " + where());
    for (uint32_t k = 0; k < o.length; k++) {
      const uint16_t mask = (k == 0 && immediates_[i]) ? 0xF0F0 : 0xFFFF;
      if ((in_.old_text[i + k] & mask) != (in_.new_text[j + k] & mask))
        return fail("instructions differ at " + where());
    }
    return true;
  }

  // Old instructions from i executed by the procedure p from its first word;
  // i moves past them. A called procedure ends at its RET, a jumped-to one
  // after the unconditional transfer that ends it.
  bool expand(size_t& i, const VerifyProcedure& p, bool called, int depth) {
    if (depth > 8) return fail("created procedures nest too deep");
    // Most procedures are the very words of each occurrence with a RET, and
    // every branch in them stays inside: once one walk has shown that, each
    // further occurrence needs only the same words.
    Memo& m = memo_[static_cast<size_t>(&p - entries_.data())];
    const bool returns = called || (depth > 0 && frames_[static_cast<size_t>(depth) - 1].returns);
    if (m.simple && m.called == called && m.returns == returns &&
        same_words(i, p.begin, m.length)) {
      i += m.length;
      return true;
    }
    const auto d = static_cast<size_t>(depth);
    if (frames_.size() <= d) frames_.resize(d + 1);
    frames_[d].local.clear();
    frames_[d].transfers.clear();
    frames_[d].pending.clear();
    frames_[d].called = called;
    frames_[d].returns = returns;
    frames_[d].plain = true;
    // A jumped-to procedure inside a called one goes on with its pushes.
    frames_[d].pushed = called || depth == 0 ? 0 : frames_[d - 1].pushed;
    const size_t first = i;
    if (!walk_procedure(i, p, depth) || !settle_transfers(frames_[d])) return false;
    if (!m.known) {
      m.known = true;
      m.called = called;
      m.returns = returns;
      m.length = i - first;
      m.simple = frames_[d].plain && (called || !returns) && same_words(first, p.begin, m.length);
    }
    return true;
  }

  // The old words from i and the new ones from j agree for n words, none of
  // them an immediate that holds a code address.
  bool same_words(size_t i, size_t j, size_t n) const {
    if (i + n > in_.old_text.size() || j + n > in_.new_text.size()) return false;
    for (size_t k = 0; k < n; k++)
      if (in_.old_text[i + k] != in_.new_text[j + k] || immediates_[i + k]) return false;
    return true;
  }

  // Transfers to old instructions the walk met go to their place in the
  // procedure; any other leaves it, which only a call may do from a called
  // procedure (the return address stays on the stack otherwise).
  bool settle_transfers(Frame& f) {
    for (const Transfer& tr : f.transfers) {
      const auto* local = int64_t{tr.old_target} >= in_.start_pc
                              ? f.find(static_cast<uint32_t>(tr.old_target - in_.start_pc))
                              : nullptr;
      if (local) {
        if (!check_transfer(tr, in_.start_pc + local->second)) return false;
      } else if (f.returns &&
                 decode(in_.old_text, tr.old_index, old_pc(tr.old_index), 0).kind != Kind::CALL) {
        return fail(strprintf("the transfer at old %#llx leaves a called procedure",
                              static_cast<unsigned long long>(old_pc(tr.old_index))));
      } else {
        transfers_.push_back(tr);
        f.plain = false;
      }
    }
    return true;
  }

  // Between a call of a created procedure and its RET the procedure's return
  // address lies on the stack: nothing there may read or move the stack
  // pointer, pop below what it pushed itself, return otherwise or jump
  // through a pointer. (A call made there is trusted to leave its caller's
  // stack alone.) Counts the pushes of the word at k.
  bool stack_unmoved(Frame& f, size_t k, const VerifyProcedure& p) {
    const uint16_t w = in_.new_text[k];
    auto refuse = [&](const char* what) {
      return fail(strprintf("a called procedure at %#x %s", in_.start_pc + p.begin, what));
    };
    if ((w & 0xF000) == 0xB000) {
      const unsigned io = ((w >> 5) & 0x30) | (w & 0xF);
      if (io == 0x3D || io == 0x3E) return refuse("reads or moves the stack pointer");
    } else if ((w & 0xFC0F) == 0x9000) {
      const uint16_t address = k + 1 < in_.new_text.size() ? in_.new_text[k + 1] : 0;
      if (address == 0x5D || address == 0x5E) return refuse("reads or moves the stack pointer");
    } else if ((w & 0xFE0F) == 0x920F) {
      f.pushed++;
    } else if ((w & 0xFE0F) == 0x900F) {
      if (--f.pushed < 0) return refuse("pops what it did not push");
    } else if (w == AVR_RETI) {
      return refuse("returns from an interrupt");
    } else if (w == 0x9409 || w == 0x9419 || w == 0x9509 || w == 0x9519) {
      return refuse("jumps or calls through a pointer");
    }
    return true;
  }

  bool walk_procedure(size_t& i, const VerifyProcedure& p, int depth) {
    const auto d = static_cast<size_t>(depth);
    const bool called = frames_[d].called;
    Insn previous{1, Kind::PLAIN, -1};
    bool after_skip = false;
    for (size_t k = p.begin;;) {
      if (k >= p.end || k >= in_.new_text.size())
        return fail(
            strprintf("created procedure at %#x runs past its end", in_.start_pc + p.begin));
      const Insn n = decode(in_.new_text, k, in_.start_pc + k, in_.wrap_words);
      if (frames_[d].returns && !stack_unmoved(frames_[d], k, p)) return false;
      // A jumped-to procedure inside a called one returns for it: a called
      // sequence holds no RET of its own, so every RET there is the call's.
      if (frames_[d].returns && in_.new_text[k] == AVR_RET && !after_skip) {
        if (!called) frames_[d].plain = false;
        if (frames_[d].pushed != 0)
          return fail(strprintf("a called procedure at %#x returns with bytes pushed",
                                in_.start_pc + p.begin));
        if (!frames_[d].pending.empty())
          return fail("a NOP at the end of a moved sequence has no image");
        return true;
      }
      if (i >= in_.old_text.size()) return fail("a created procedure runs past the old text");
      int64_t dropped = 0;
      if (in_.new_text[k] != in_.old_text[i] &&
          droppable(i, previous, after_skip, !frames_[d].pending.empty(), dropped)) {
        if (dropped == -2) frames_[d].pending.push_back(i);
        frames_[d].plain = false;
        i += 1;
        continue;
      }
      for (size_t w : frames_[d].pending)
        frames_[d].add(static_cast<uint32_t>(w), static_cast<uint32_t>(k));
      frames_[d].pending.clear();
      if (!after_skip && plain_word(in_.new_text[k]) && in_.old_text[i] == in_.new_text[k] &&
          !immediates_[i]) {
        frames_[d].add(static_cast<uint32_t>(i), static_cast<uint32_t>(k));
        previous = Insn{};
        i++;
        k++;
        continue;
      }
      const Insn o = old_insn(i, n, k);
      if (!after_skip) {
        if (const VerifyProcedure* inner = entered(n)) {
          const size_t first = i;
          if (!expand(i, *inner, n.kind == Kind::CALL, depth + 1)) return false;
          frames_[d].plain = false;
          frames_[d].add(static_cast<uint32_t>(first), static_cast<uint32_t>(k));
          if (n.kind == Kind::JUMP)
            return ends_at(k + n.length, p) ? true : fail("jump inside a procedure");
          k += n.length;
          previous = Insn{};
          continue;
        }
      }
      // A called procedure (or one it jumped to) may end in a jump to what
      // its last instruction called: the callee returns for the procedure.
      if (frames_[d].returns && !after_skip && o.kind == Kind::CALL && n.kind == Kind::JUMP &&
          ends_at(k + n.length, p)) {
        record_transfer(i, o, n, depth);
        frames_[d].add(static_cast<uint32_t>(i), static_cast<uint32_t>(k));
        i += o.length;
        return true;
      }
      if (const size_t past = tail_call(i, o, n, after_skip)) {
        record_transfer(i, o, n, depth);
        frames_[d].add(static_cast<uint32_t>(i), static_cast<uint32_t>(k));
        i = past;  // the RET has no image
        k += n.length;
        previous = n;
        if (!called && ends_at(k, p)) return true;
        continue;
      }
      if (!same(i, o, k, n, depth)) return false;
      frames_[d].add(static_cast<uint32_t>(i), static_cast<uint32_t>(k));
      const bool ends = !called && !after_skip && unconditional(o.kind) && ends_at(k + n.length, p);
      previous = o;
      previous.skipped = after_skip;
      after_skip = o.kind == Kind::SKIP;
      i += o.length;
      k += n.length;
      if (ends) return true;
    }
  }

  bool walk_main() {
    size_t i = 0, j = 0;
    Insn previous{1, Kind::PLAIN, -1};
    bool after_skip = false;
    std::vector<size_t> pending;
    const size_t old_size = in_.old_text.size(), new_size = in_.new_text.size();
    auto settle = [&](int64_t image) {
      for (size_t d : pending) image_[d] = static_cast<int32_t>(image);
      pending.clear();
    };
    size_t next_proc = 0;  // the first procedure not below j
    // Whether the last instruction of the main stream ends the flow: only
    // then may procedures follow it (the text's start is entered from before).
    bool flow_ended = false;
    auto run_into = [&](size_t at) {
      return fail(strprintf("the program runs into the created procedure at %#llx",
                            static_cast<unsigned long long>(in_.start_pc + at)));
    };
    while (i < old_size) {
      while (next_proc < regions_.size() && regions_[next_proc].end <= j) next_proc++;
      if (next_proc < regions_.size() && regions_[next_proc].begin <= j) {
        if (!flow_ended) return run_into(j);
        j = regions_[next_proc].end;
        continue;
      }
      // Runs of equal plain words, the bulk of a program, go at once.
      const size_t limit = next_proc < regions_.size() ? regions_[next_proc].begin : new_size;
      if (!after_skip && pending.empty()) {
        while (i < old_size && j < limit && in_.old_text[i] == in_.new_text[j] &&
               plain_word(in_.old_text[i]) && !immediates_[i]) {
          image_[i++] = static_cast<int32_t>(j++);
          previous = Insn{};
          flow_ended = false;
        }
        if (i >= old_size) break;
        if (j >= limit && j < new_size) continue;
      }
      if (j >= new_size) {
        int64_t dropped = 0;
        if (droppable(i, previous, after_skip, !pending.empty(), dropped)) {
          if (dropped == -2) pending.push_back(i);
          i += 1;
          continue;
        }
        return fail(strprintf("the new program ends before old %#llx",
                              static_cast<unsigned long long>(old_pc(i))));
      }
      const Insn n = decode(in_.new_text, j, in_.start_pc + j, in_.wrap_words);
      int64_t dropped = 0;
      if (in_.new_text[j] != in_.old_text[i] &&
          droppable(i, previous, after_skip, !pending.empty(), dropped)) {
        if (dropped == -2) pending.push_back(i);
        i += 1;
        continue;
      }
      if (!after_skip) {
        if (const VerifyProcedure* p = entered(n)) {
          const size_t first = i;
          if (!expand(i, *p, n.kind == Kind::CALL, 0)) return false;
          settle(static_cast<int64_t>(j));
          image_[first] = static_cast<int32_t>(j);
          j += n.length;
          previous = Insn{};
          flow_ended = n.kind == Kind::JUMP;
          continue;
        }
      }
      const Insn o = old_insn(i, n, j);
      if (const size_t past = tail_call(i, o, n, after_skip)) {
        record_transfer(i, o, n, -1);
        settle(static_cast<int64_t>(j));
        image_[i] = static_cast<int32_t>(j);
        i = past;  // the RET has no image
        j += n.length;
        previous = n;
        flow_ended = true;
        continue;
      }
      if (!same(i, o, j, n, -1)) return false;
      settle(static_cast<int64_t>(j));
      image_[i] = static_cast<int32_t>(j);
      flow_ended = unconditional(n.kind) && !after_skip;
      previous = o;
      previous.skipped = after_skip;
      after_skip = o.kind == Kind::SKIP;
      i += o.length;
      j += n.length;
    }
    settle(-1);
    if (region_at(static_cast<int64_t>(j)) && !flow_ended) return run_into(j);
    while (const VerifyProcedure* p = region_at(static_cast<int64_t>(j))) j = p->end;
    if (j < new_size)
      return fail(strprintf("the new program has more code at %#llx",
                            static_cast<unsigned long long>(in_.start_pc + j)));
    if (after_skip) return fail("the old program ends in a skip");
    return true;
  }

  // The new word address of old word address t seen from the main stream:
  // unchanged outside the old text, none (-1) inside a moved sequence.
  int64_t main_image(int64_t t) {
    if (t < in_.start_pc || t >= old_pc(in_.old_text.size())) return t;
    targeted_[static_cast<size_t>(t - in_.start_pc)] = 1;
    const int64_t n = image_[static_cast<size_t>(t - in_.start_pc)];
    return n < 0 ? -1 : in_.start_pc + n;
  }

  bool check_transfer(const Transfer& tr, int64_t expected) {
    if (expected >= 0 && expected == tr.new_target) return true;
    return fail(strprintf("the transfer at old %#llx to %#llx lands on %#llx",
                          static_cast<unsigned long long>(old_pc(tr.old_index)),
                          static_cast<unsigned long long>(tr.old_target),
                          static_cast<unsigned long long>(tr.new_target)));
  }

  // Transfers of the main stream, and those that leave a procedure.
  bool check_transfers() {
    for (const Transfer& tr : transfers_)
      if (!check_transfer(tr, main_image(tr.old_target))) return false;
    return true;
  }

  bool check_vectors() {
    if (in_.old_vectors.size() != in_.new_vectors.size())
      return fail("the vector table changed its size");
    for (size_t v = 0; v < in_.old_vectors.size();) {
      const Insn o = decode(in_.old_vectors, v, static_cast<int64_t>(v), in_.wrap_words);
      const Insn n = decode(in_.new_vectors, v, static_cast<int64_t>(v), in_.wrap_words);
      const bool transfer = o.kind == Kind::JUMP || o.kind == Kind::CALL;
      if (transfer) {
        if (n.kind != o.kind || n.length != o.length || n.target != main_image(o.target) ||
            n.target < 0)
          return fail(strprintf("vector %zu does not reach the image of its target", v));
      } else {
        for (size_t k = v; k < v + o.length && k < in_.old_vectors.size(); k++)
          if (in_.old_vectors[k] != in_.new_vectors[k])
            return fail(strprintf("vector word %zu changed", k));
      }
      v += o.length;
    }
    return true;
  }

  bool check_literals() {
    if (in_.old_literals.size() != in_.new_literals.size())
      return fail("the function-label literals changed their number");
    for (size_t k = 0; k < in_.old_literals.size(); k++) {
      const int64_t expected = main_image(in_.old_literals[k]);
      if (expected < 0 || (expected & 0xFFFF) != in_.new_literals[k])
        return fail(strprintf("function-label literal %zu does not hold the image of %#x", k,
                              in_.old_literals[k]));
    }
    return true;
  }

  // A byte address of the old text (its end included) in the new program.
  int64_t byte_image(uint32_t address) {
    const int64_t w = address / 2;
    if (w == old_pc(in_.old_text.size())) return 2 * (int64_t{in_.start_pc} + in_.new_text.size());
    const int64_t n = main_image(w);
    return n < 0 ? -1 : 2 * n + (address & 1);
  }

  bool check_code_addresses() {
    for (VerifyCodeAddress c : in_.code_addresses) {
      if (c.immediate && c.text_index >= 0) {
        // An immediate of the text: read where its instruction went.
        const int64_t n = static_cast<size_t>(c.text_index) < image_.size()
                              ? image_[static_cast<size_t>(c.text_index)]
                              : -1;
        if (n < 0)
          return fail(strprintf("the immediate at old %#llx has no image",
                                static_cast<unsigned long long>(old_pc(c.text_index))));
        const uint16_t w = in_.new_text[static_cast<size_t>(n)];
        c.new_value = ((w >> 4) & 0xF0) | (w & 0x0F);
      }
      const int64_t moved = byte_image(c.old_target);
      if (moved < 0)
        return fail(strprintf("the stored code address %#x has no image", c.old_target));
      const auto m = static_cast<uint32_t>(moved);
      const uint32_t expected =
          c.immediate ? avr_imm8_value(m, 0, (c.mode & R_HIBYTE) != 0, (c.mode & R_NEGATE) != 0,
                                       (c.mode & R_WORDADR) != 0)
                      : ((c.mode & R_WORDADR) ? m / 2 : m);
      const uint32_t mask = c.immediate ? 0xFF : (c.mode & R_ONEBYTE) ? 0xFF : 0xFFFF;
      if ((expected & mask) != (c.new_value & mask))
        return fail(strprintf("the stored code address %#x holds %#x, not %#x", c.old_target,
                              c.new_value, expected & mask));
    }
    return true;
  }

  bool check_symbols() {
    for (const uint32_t old_address : in_.symbols) {
      const int64_t w = old_address / 2;
      if (w < in_.start_pc || w >= old_pc(in_.old_text.size())) continue;
      // Only symbols that the program reaches matter to its run; any other
      // may lie inside a moved sequence, where it has no image.
      if (!targeted_[static_cast<size_t>(w - in_.start_pc)]) continue;
      const int64_t moved = byte_image(old_address);
      const uint32_t new_address = in_.symbol_moved ? in_.symbol_moved(old_address) : old_address;
      if (moved >= 0 && moved != new_address)
        return fail(strprintf("text symbol at %#x moved to %#x, not %#llx", old_address,
                              new_address, static_cast<unsigned long long>(moved)));
    }
    return true;
  }
};

}  // namespace

std::string verify_compression(const VerifyInput& in) {
  return Verifier(in).run();
}

}  // namespace skarn
