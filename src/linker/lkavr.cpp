// The reach rules of AVR relative branches. Offsets count words; both byte
// addresses are even for real code, and the halving truncates toward zero so
// that odd differences of damaged input stay within the same reach test.
#include "linker/lkavr.h"

namespace skarn {

namespace {

uint32_t field_of(int32_t off) {
  return static_cast<uint32_t>(off) & AVR_BRANCH12_MASK;
}

}  // namespace

BranchFix avr_branch_fix(uint32_t target, uint32_t next, uint32_t wrap_size, bool compress) {
  int32_t off = static_cast<int32_t>(target - next) / 2;
  if (compress) {
    // Under -W every branch goes to the compressor, which knows the final
    // addresses and re-encodes the short forms itself.
    if (wrap_size != 0 || !avr_branch_reaches(off)) return {BranchOutcome::CONVERT, 0};
    return {BranchOutcome::FIELD, field_of(off)};
  }
  if (wrap_size != 0 && (next >= AVR_WRAP_LIMIT || target >= AVR_WRAP_LIMIT))
    return {next >= AVR_WRAP_LIMIT ? BranchOutcome::PC_TOO_LARGE_CURRENT
                                   : BranchOutcome::PC_TOO_LARGE_TARGET,
            0};
  if (avr_branch_reaches(off)) return {BranchOutcome::FIELD, field_of(off)};
  if (wrap_size != 0) {
    // Going the other way round the 8 KB flash.
    uint32_t d = next < target ? target - next - wrap_size : target + wrap_size - next;
    int32_t off2 = static_cast<int32_t>(d) / 2;
    if (avr_branch_reaches(off2)) return {BranchOutcome::FIELD, field_of(off2)};
  }
  return {BranchOutcome::OUT_OF_REACH, 0};
}

}  // namespace skarn
