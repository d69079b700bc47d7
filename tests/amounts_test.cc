// SPDX-License-Identifier: MIT
#include "amounts.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "text_cursor.h"

namespace teller {
namespace {

// Plain notation covers sizes from 0.0001 up to but not including 16777216, with at most six
// decimals; beyond that come seven significant digits and an exponent. The value before rounding
// picks the form, so the double just below 0.0001 gives 1e-04 although 0.0001 itself gives 0.0001.
// Trailing zeros go in both forms: 999.9999996 rounds to 1000.000000 and prints as 1000.
TEST(FormatAmount, TheSystemsOwnFormat) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1000, "1000"},
      {1500, "1500"},
      {1234.5, "1234.5"},
      {1234.5678, "1234.5678"},
      {-1234.5678, "-1234.5678"},
      {999999, "999999"},
      {1000000, "1000000"},
      {1234567, "1234567"},
      {12345678, "12345678"},
      {16777215, "16777215"},
      {16777216, "1.677722e+07"},
      {99999999, "1e+08"},
      {123456789, "1.234567e+08"},
      {1e20, "1e+20"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {1000.5, "1000.5"},
      {250.75, "250.75"},
      {3.14159265358979, "3.141593"},
      {2.0 / 3.0, "0.666667"},
      {999.9999996, "1000"},
      {0.0001, "0.0001"},
      {0.000123456789, "0.000123"},
      {0.00009999999, "9.999999e-05"},
      {0.00001, "1e-05"},
      {1e-300, "1e-300"},
      {-50, "-50"},
      // Ties, decided by the extended-precision sum.
      {0.0078125, "0.007813"},
      {0.5078125, "0.507812"},
      {18412745, "1.841274e+07"},
      // The two forms meet.
      {std::nextafter(0.0001, 0.0), "1e-04"},
      {std::nextafter(16777216.0, 0.0), "16777216"},
      {1000.5 - 1000, "0.5"},
      {DBL_MAX, "1.797693e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.940656e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatAmount(c.value), c.text);
    EXPECT_EQ(FormatAmountSoft(c.value), c.text);
  }
}

// %.6f with trailing zeros and a bare point removed.
std::string TrimmedFixed(double v) {
  // Enough for the plain range, at most eight digits, a point and six decimals; a value near
  // DBL_MAX would be cut short by snprintf.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // The loop above stops at the point at the latest, so zeros of the whole part survive:
  // 1000.000000 becomes "1000." and then "1000".
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// True when v's exact expansion lies close to a halfway point at the sixth
// place, where the extended-precision sums may round either way.
bool NearTie(double v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.30f", std::fabs(v));
  const char* point = std::strchr(buf, '.');
  // Skips the point and six decimals, leaving decimals 7 to 14. For 0.0078125 they are 50000000, a
  // tie: printf's exact rounding to even gives 0.007812 where the table above expects 0.007813, so
  // such values cannot be compared.
  std::string tail(point + 7, 8);
  return tail.compare(0, 5, "49999") == 0 || tail.compare(0, 5, "50000") == 0;
}

TEST(FormatAmount, MatchesFixedNotationInsideThePlainRangeAwayFromTies) {
  std::mt19937_64 rng(7);
  int compared = 0;
  for (int i = 0; i < 200000; ++i) {
    // A whole number of up to ten digits divided by 1 to 10^9, so the values look like typed
    // decimals of many sizes.
    double v = static_cast<double>(rng() % 10000000000ULL) /
               std::pow(10.0, static_cast<int>(rng() % 10));
    // The range is tested first, which also keeps the number small enough for NearTie's buffer.
    // Values outside it print with an exponent, which TrimmedFixed never produces.
    if (v < 0.0001 || v >= 16777216.0 || NearTie(v)) continue;
    ASSERT_EQ(FormatAmount(v), TrimmedFixed(v)) << v;
    ++compared;
  }
  // Guards against the skips above emptying the test: more than half of the 200000 draws must
  // really be compared.
  EXPECT_GT(compared, 100000);
}

#ifdef TELLER_HAVE_X87_LONG_DOUBLE
// The software arithmetic must give the x87's text bit for bit.
TEST(FormatAmount, SoftwareFormAgreesWithTheHardware) {
  std::mt19937_64 rng(2026);
  // A failed ASSERT_EQ returns from this lambda only, so the loops carry on and report later
  // mismatches too.
  auto check = [](double v) {
    ASSERT_EQ(FormatAmountSoft(v), FormatAmountHard(v)) << std::hexfloat << v;
  };
  long compared = 0;
  for (int i = 0; i < 400000; ++i, ++compared) {  // any finite bit pattern
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaNs are swapped for an ordinary value, so each pass still checks and counts
    // one finite number.
    if (!std::isfinite(v)) v = 1.5;
    check(v);
  }
  for (int i = 0; i < 300000; ++i, ++compared) {  // decimal-looking values
    double v = static_cast<double>(rng() % 10000000000ULL) /
               std::pow(10.0, static_cast<int>(rng() % 16));
    check(rng() % 2 ? v : -v);
  }
  for (int i = 0; i < 60000; ++i) {  // next to rounding boundaries
    const int places = 6 - static_cast<int>(rng() % 11);  // k from -4 to 6
    const double unit = std::pow(10.0, -places);
    // A seven-digit number and a half, scaled, lies midway between two printable results. With
    // places 6 a draw of 1234567 gives about 1.2345675, between 1.234567 and 1.234568; with places
    // -4 it gives 12345675000, between 1.234567e+10 and 1.234568e+10.
    const double boundary =
        (static_cast<double>(rng() % 10000000ULL) + 0.5) * unit;
    double v = boundary;
    // Two steps down first, so the five checks below cover two doubles under the boundary, the
    // boundary itself and two above it.
    for (int j = 0; j < 2; ++j) v = std::nextafter(v, 0.0);
    for (int j = 0; j < 5; ++j, ++compared) {
      check(v);
      v = std::nextafter(v, HUGE_VAL);
    }
  }
  // Starts at the smallest denormal, whose lower neighbour is 0, and ends at the largest power of
  // two a double holds.
  for (int e = -1074; e <= 1023; ++e, compared += 3) {  // every binade
    double p = std::ldexp(1.0, e);
    check(p);
    check(std::nextafter(p, 0.0));
    check(std::nextafter(p, HUGE_VAL));
  }
  // The loops add up to 400000 + 300000 + 60000 * 5 + 2098 * 3 = 1006294, whatever the draws, so
  // cutting one down noticeably fails here.
  EXPECT_GE(compared, 1000000);
  std::printf("software and hardware agreed on %ld values\n", compared);
}
#endif

// A string as an entry cursor.
TEST(ScanAmount, SyntaxValueAndWhatStays) {
  // No case below expects this marker, so an amount wrongly judged too large shows up as a
  // mismatch instead of passing for a value or a failed entry.
  const double kTooLarge = 12345.0;  // marks an amount that cannot be held
  const double kFail = -777.0;       // marks a failed entry
  // Characters taken before a failure are not put back: "12e+x" leaves only "x", while "inf" fails
  // with nothing taken. A tiny amount goes to the nearest double: 3e-324 becomes the smallest
  // denormal, and 2e-324, less than half of it, becomes 0.
  const struct {
    const char* input;
    double value;
    const char* rest;
  } cases[] = {
      {"1500.75", 1500.75, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"1E+3", 1000, ""},
      {"2.5e-2", 0.025, ""},
      {"-200", -200, ""},
      {"+7 rest", 7, " rest"},
      {"1,000", 1, ",000"},
      {"0.1", 0.1, ""},
      {"12e", kFail, ""},
      {"12e+x", kFail, "x"},
      {"inf", kFail, "inf"},
      {".", kFail, ""},
      {"-", kFail, ""},
      {"-.e5", kFail, "e5"},
      {"1e309", DBL_MAX, ""},
      {"-1e400", -DBL_MAX, ""},
      {"1.7976931348623157e308", DBL_MAX, ""},
      {"1e99999999999999999999", DBL_MAX, ""},
      {"0e999", 0, ""},
      {"1e-99999999999999999999", 0, ""},
      {"4.9406564584124654e-324", 4.9406564584124654e-324, ""},
      {"3e-324", 4.9406564584124654e-324, ""},
      {"2e-324", 0, ""},
      {"2.2250738585072014e-308", 2.2250738585072014e-308, ""},
      {"123456789012345678901234567890", 1.2345678901234568e29, ""},
      {"0.000000000000000000000000000001e30", 1, ""},
      {"1000000000000000000000e-21", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TextCursor in{c.input};
    AmountScan scan = ScanAmount(in);
    double got = scan.result == AmountScan::kValue      ? scan.value
                 : scan.result == AmountScan::kTooLarge ? kTooLarge
                                                        : kFail;
    // Exact equality is meant, since each amount must be the correctly rounded double. It cannot
    // tell -0 from 0, which the next test checks by sign bit.
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(in.Rest(), c.rest);
  }
}

TEST(ScanAmount, RangeRuleAndSignedZero) {
  TextCursor zero{"-0"};
  AmountScan z = ScanAmount(zero);
  EXPECT_EQ(z.result, AmountScan::kValue);
  EXPECT_TRUE(std::signbit(z.value));

  // Beyond the largest double by its digits alone: cannot be held, and the
  // whole amount is taken; raised there by an exponent: the largest double.
  for (const std::string& too_large :
       {std::string(400, '9'), "1" + std::string(400, '0') + ".5",
        "1" + std::string(400, '0') + "e0", "-" + std::string(309, '9'),
        std::string(320, '9') + ".0e-5"}) {
    SCOPED_TRACE(too_large.substr(0, 3));
    TextCursor t{too_large + " next"};
    EXPECT_EQ(ScanAmount(t).result, AmountScan::kTooLarge);
    EXPECT_EQ(t.Rest(), " next");
  }
  // The 301 digits alone fit in a double; the exponent lifts them to about 1e311, so the result is
  // a value, held at DBL_MAX.
  TextCursor raised{"9" + std::string(300, '9') + "e10"};
  AmountScan r = ScanAmount(raised);
  EXPECT_EQ(r.result, AmountScan::kValue);
  EXPECT_EQ(r.value, DBL_MAX);

  // A very long amount is still rounded once, correctly.
  TextCursor longer{"0." + std::string(5000, '0') + "1e5000"};
  // The 1 stands at decimal place 5001 and the exponent moves it back 5000 places, giving 0.1;
  // dropping far digits early would give 0.
  AmountScan l = ScanAmount(longer);
  EXPECT_EQ(l.value, 0.1);
  TextCursor tie{"9007199254740993." + std::string(1000, '0') + "1"};
  // 9007199254740993 lies midway between two doubles and alone would round to the even one,
  // ...992. The final 1, a thousand zeros later, puts the amount just above the middle, so ...994
  // is right only if that digit still counts.
  EXPECT_EQ(ScanAmount(tie).value, 9007199254740994.0);
}

}  // namespace
}  // namespace teller
