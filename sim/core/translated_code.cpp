#include "core/translated_code.h"

#include "core/board.h"
#include "core/mmu.h"

namespace s3c2440 {

TranslatedCode::TranslatedCode(Board& board, Cpu& cpu)
    : board_(board), cpu_(cpu), budget_(Cpu::kTranslationBufferBytes) {}

void TranslatedCode::flush() {
  flushDue_ = false;
  uc_ctl_flush_tb(cpu_.engine());
  engineRan_ = false;
  budget_.flushed();
  modes_.fill({});  // each block's next run is a miss again, counted anew
}

void TranslatedCode::flushAll() {
  engineRan_ = true;
  flush();
  uc_ctl_flush_tlb(cpu_.engine());
}

// Drops the translations of [begin, end). The blocks translated again are
// counted when they next run: they look new to the mode cache, and the
// others keep their entries (an event inside a block cuts one block).
void TranslatedCode::drop(std::uint32_t begin, std::uint64_t end) {
  uc_ctl_remove_cache(cpu_.engine(), begin, end);
  const std::uint32_t first = TranslationBudget::firstBlockReaching(begin);
  for (ModeEntry& entry : modes_)
    if (entry.address >= first && entry.address < end) entry = {};
}

// The same over every mapped range. An engine that has not run since its
// last flush holds no translations: loading the first image then costs no
// walk over 66 MiB of pages. With the MMU on, translations are made of
// virtual addresses that no walk over the memories would find: the whole
// buffer is flushed (this runs between runs only).
void TranslatedCode::dropAll() {
  if (engineRan_) {
    if (board_.mmu().enabled()) return flush();
    board_.memory().dropTranslations(cpu_.engine());
  }
  engineRan_ = false;
  modes_.fill({});
}

}  // namespace s3c2440
