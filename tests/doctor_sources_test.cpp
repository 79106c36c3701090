// The doctor's reading of several Date sources' answers: how many the DLL
// asks, what its rule gives, which sources agree and which is the false
// ticker, over every answer the doctor got.
#include "probe/doctor/agreement.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::probe {
namespace {

constexpr SourceTime FAILED = {false, 0.0};
constexpr SourceTime at(double seconds) { return {true, seconds}; }
// Twenty minutes off, as a site with a wrong clock or a stale cache.
constexpr double OFF = 1200.0;
using Sources = std::vector<std::size_t>;

TEST(SummarizeSourcesTest, AgreementFalseTickersAndTheRule) {
  struct Case {
    const char* what;
    std::vector<SourceTime> times;
    std::size_t asked;
    Agreement agreement;
    double seconds;
    Sources agreeing, false_tickers;
  } cases[] = {
      {"all three agree: the first two suffice", {at(7200), at(7203), at(7201)}, 2,
       Agreement::AGREED, 7201.5, {0, 1, 2}, {}},
      {"the first 20 minutes off: the median, the first named", {at(7200 + OFF), at(7200), at(7202)},
       3, Agreement::AGREED, 7202, {1, 2}, {0}},
      {"the second off", {at(7200), at(7200 - OFF), at(7204)}, 3, Agreement::AGREED, 7200, {0, 2},
       {1}},
      {"the third off, never asked by the DLL", {at(7200), at(7201), at(7200 + OFF)}, 2,
       Agreement::AGREED, 7200.5, {0, 1}, {2}},
      {"5 s apart agree, 6 s do not", {at(7200), at(7206), at(7205)}, 3, Agreement::AGREED, 7205,
       {0, 1, 2}, {}},
      {"the first fails", {FAILED, at(7200), at(7201)}, 3, Agreement::AGREED, 7200.5, {1, 2}, {}},
      {"a lone answer, every other failed", {FAILED, at(7200), FAILED}, 3, Agreement::AGREED, 7200,
       {}, {}},
      {"two disagree, the third failed", {at(7200), at(7200 + OFF), FAILED}, 3, Agreement::NONE, 0,
       {}, {}},
      {"no two agree", {at(7200), at(7200 + OFF), at(7200 - OFF)}, 3, Agreement::NONE, 0, {}, {}},
      {"two stamped, they disagree", {at(7200), at(7200 + OFF)}, 2, Agreement::NONE, 0, {}, {}},
      {"every source failed", {FAILED, FAILED, FAILED}, 3, Agreement::NONE, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const SourcesSummary s = summarize_sources(c.times);
    EXPECT_EQ(s.asked, c.asked) << c.what;
    EXPECT_EQ(s.agreed.agreement, c.agreement) << c.what;
    if (c.agreement == Agreement::AGREED) EXPECT_DOUBLE_EQ(s.agreed.seconds, c.seconds) << c.what;
    EXPECT_EQ(s.agreeing, c.agreeing) << c.what;
    EXPECT_EQ(s.false_tickers, c.false_tickers) << c.what;
  }
}

TEST(SummarizeSourcesTest, NumbersAsSetHostListsThem) {
  EXPECT_EQ(source_numbers({0}), "1");
  EXPECT_EQ(source_numbers({0, 2}), "1 and 3");
  EXPECT_EQ(source_numbers({0, 1, 2}), "1, 2 and 3");
}

}  // namespace
}  // namespace kestrune::probe
