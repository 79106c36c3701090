// The doctor's reading of several Date sources' answers: which of them
// agree, which is the false ticker, and the answer the DLL's rule
// (agree_sources) takes from them. No Windows here, so that a native test
// builds it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gmt/gmt_offset.h"

namespace kestrune::probe {

// One source's answer as the DLL compares it: whether it gave a time, and
// the seconds from that time, carried to one clock reading, to wall_time.
struct SourceTime {
  bool answered = false;
  double seconds = 0.0;
};

struct SourcesSummary {
  // As GetGmtOffset asks them, in order, stopping as soon as the rule has
  // its answer: how many it asks, and what the rule gives.
  std::size_t asked = 0;
  AgreedAnswer agreed = {Agreement::NONE, 0.0};
  // Of every answer the doctor got (it asks them all): the sources (from 0)
  // within SOURCE_AGREEMENT_LIMIT of another answer, and those within it of
  // none while two others agree, the false tickers.
  std::vector<std::size_t> agreeing;
  std::vector<std::size_t> false_tickers;
};

SourcesSummary summarize_sources(const std::vector<SourceTime>& times);

// "1", "1 and 3", "1, 2 and 3": sources numbered from 1, as set-host lists
// them.
std::string source_numbers(const std::vector<std::size_t>& sources);

}  // namespace kestrune::probe
