/*
 * Replays agree_sources on the first one, two, three answers in turn, stopping once it no longer
 * asks for the next, to get how many GetGmtOffset asks and what it takes. Separately compares
 * every answered pair to list the agreeing sources and, when at least two agree, the answered ones
 * that agree with none.
 */
#include "probe/doctor/agreement.h"

#include <cmath>

namespace kestrune::probe {

SourcesSummary summarize_sources(const std::vector<SourceTime>& times) {
  SourcesSummary s;
  std::vector<SourceAnswer> answers;
  answers.reserve(times.size());
  for (const SourceTime& t : times) answers.push_back({t.answered, t.seconds});
  // The DLL's own rule, replayed as it asks: after each source.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    s.asked = i + 1;
    // Only the first i+1 answers count, so asked can stay below the number of answers.
    s.agreed = agree_sources(answers.data(), i + 1, answers.size());
    if (s.agreed.agreement != Agreement::ASK_NEXT) break;
  }
  auto agree = [&](std::size_t i, std::size_t j) {
    return times[i].answered && times[j].answered &&
           std::fabs(times[i].seconds - times[j].seconds) <= SOURCE_AGREEMENT_LIMIT;
  };
  std::vector<bool> agrees(times.size(), false);
  for (std::size_t i = 0; i < times.size(); ++i)
    for (std::size_t j = 0; j < times.size(); ++j)
      if (i != j && agree(i, j)) agrees[i] = true;
  for (std::size_t i = 0; i < times.size(); ++i)
    if (agrees[i]) s.agreeing.push_back(i);
  // Out of step only when the others show what step is: two that agree.
  if (s.agreeing.size() >= 2)
    for (std::size_t i = 0; i < times.size(); ++i)
      if (times[i].answered && !agrees[i]) s.false_tickers.push_back(i);
  return s;
}

std::string source_numbers(const std::vector<std::size_t>& sources) {
  std::string text;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Example: {0, 2, 4} gives "1, 3 and 5", and an empty list gives "".
    if (i) text += i + 1 == sources.size() ? " and " : ", ";
    text += std::to_string(sources[i] + 1);
  }
  return text;
}

}  // namespace kestrune::probe
