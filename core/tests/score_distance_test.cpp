// Edit distances of the scorer: the bit-parallel computation must give the
// values of the plain dynamic programme on every input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_distance.hpp"

namespace vantorel {
namespace {

// The two-row programme with unit costs, the shorter sequence along the row.
template <class T>
size_t reference_distance(std::vector<T> a, std::vector<T> b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  if (a.size() < b.size()) std::swap(a, b);  // b is the row
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

size_t reference_distance(std::u32string_view a, std::u32string_view b) {
  return reference_distance(std::vector<char32_t>(a.begin(), a.end()),
                            std::vector<char32_t>(b.begin(), b.end()));
}

TEST(Levenshtein, WorkedExamples) {
  struct Case {
    std::u32string a, b;
    size_t distance;
  };
  const Case cases[] = {
      {U"", U"", 0},
      {U"", U"abc", 3},
      {U"kitten", U"sitting", 3},
      {U"abcd", U"abce", 1},
      {U"a\U0001F600", U"a", 1},  // one character outside the BMP counts once
      {U"flaw", U"lawn", 2},
      {U"\u00E9t\u00E9", U"ete", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshtein(c.a, c.b), c.distance);
    EXPECT_EQ(levenshtein(c.b, c.a), c.distance);
    EXPECT_EQ(CharPattern(c.a).distance(c.b), c.distance);
    EXPECT_EQ(CharPattern(c.b).distance(c.a), c.distance);
  }
}

TEST(Levenshtein, Utf8CharsReplacesInvalidBytes) {
  EXPECT_EQ(utf8_chars("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\u00E9\U0001F600");
  EXPECT_EQ(utf8_chars("a\xFF\xC3"), U"a\uFFFD\uFFFD");
  EXPECT_EQ(utf8_chars(std::string("a\0b", 3)), std::u32string(U"a\0b", 3));
}

std::u32string random_text(std::mt19937_64& rng, size_t n, std::u32string_view alphabet) {
  std::u32string s(n, U' ');
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

// A copy with about `edits` random substitutions, insertions and deletions.
std::u32string edited(std::mt19937_64& rng, std::u32string s, size_t edits, std::u32string_view alphabet) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0:
        if (at < s.size()) s[at] = alphabet[pick(rng)];
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(rng)]);
        break;
      default:
        if (at < s.size()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
  return s;
}

TEST(Levenshtein, MatchesDynamicProgrammeOnRandomInputs) {
  std::mt19937_64 rng(20240611);
  const std::u32string alphabets[] = {
      U"ab",
      U"abcdefghijklmnopqrstuvwxyz ",
      U"a\u00E9\u03C3\u0436\u65E5\u672C\uAC00\U0001F600\U00010348 ",
  };
  // Lengths around the word and block boundaries, and long enough for the
  // four-lane walk (patterns of more than four blocks).
  const size_t lengths[] = {0, 1, 2, 7, 63, 64, 65, 127, 128, 129, 300, 700, 1500};
  size_t checked = 0;
  for (const std::u32string& alphabet : alphabets)
    for (size_t la : lengths)
      for (size_t lb : lengths) {
        if ((la + lb) % 3 == 1 && la > 100 && lb > 100) continue;  // keep the run short
        std::u32string a = random_text(rng, la, alphabet);
        std::u32string b = random_text(rng, lb, alphabet);
        const size_t want = reference_distance(a, b);
        ASSERT_EQ(levenshtein(a, b), want) << "lengths " << la << ", " << lb;
        ASSERT_EQ(levenshtein(b, a), want);
        ASSERT_EQ(CharPattern(a).distance(b), want);
        // Similar texts: the distance sits in the middle, after the common
        // prefix and suffix are set aside.
        std::u32string c = edited(rng, a, 1 + la / 20, alphabet);
        ASSERT_EQ(levenshtein(a, c), reference_distance(a, c)) << "edited, length " << la;
        ++checked;
      }
  EXPECT_GT(checked, 400u);
}

TEST(Levenshtein, LongSimilarTextsMatchDynamicProgramme) {
  // Long texts close to each other are first tried in narrow bands of
  // diagonals, widened until the distance fits; every outcome must still be
  // the exact distance.
  std::mt19937_64 rng(5);
  const std::u32string alphabet = U"abcdefghij \u00E9\u65E5";
  for (size_t m : {2100u, 3000u, 6000u})
    for (size_t edits : {1u, 5u, 60u, 300u, 700u, 1500u}) {
      const std::u32string a = random_text(rng, m, alphabet);
      const std::u32string b = edited(rng, a, edits, alphabet);
      ASSERT_EQ(levenshtein(a, b), reference_distance(a, b)) << m << " chars, " << edits << " edits";
    }
  // Lengths far apart: a block of text inserted in one place.
  for (size_t extra : {100u, 400u, 1000u}) {
    const std::u32string a = random_text(rng, 4000, alphabet);
    std::u32string b = edited(rng, a, 20, alphabet);
    b.insert(1000, random_text(rng, extra, alphabet));
    ASSERT_EQ(levenshtein(a, b), reference_distance(a, b)) << extra << " inserted";
    ASSERT_EQ(levenshtein(b, a), reference_distance(a, b));
  }
  // Equal lengths, but the best path runs far from the main diagonal: text
  // cut at the front of one and added at the back.
  for (size_t shift : {150u, 400u, 900u, 1100u}) {
    const std::u32string s = random_text(rng, 5000, alphabet);
    const std::u32string a = s.substr(0, 5000 - shift);
    const std::u32string b = s.substr(shift);
    ASSERT_EQ(levenshtein(a, b), reference_distance(a, b)) << "shift " << shift;
    const std::u32string c = random_text(rng, shift, alphabet) + a;
    const std::u32string d = b + random_text(rng, shift, alphabet);
    ASSERT_EQ(levenshtein(c, d), reference_distance(c, d)) << "shift " << shift;
  }
}

// Pairs of every shape the computation treats apart: patterns of one word,
// of up to four and up to eight blocks (computed whole), longer ones tried
// first in a strip of four or eight blocks around the diagonals and then,
// when the distance does not fit, over the cells a path within the strip's
// result may cross; lengths around the block boundaries, length differences
// around the strips' widths, and distances from none to unrelated texts.
TEST(Levenshtein, RandomShapesMatchDynamicProgramme) {
  std::mt19937_64 rng(424242);
  const std::u32string alphabets[] = {
      U"ab",
      U"aaaaaaaaaaaaaaab",  // long runs of one character: many paths of equal cost
      U"abcdefghijklmnopqrstuvwxyz ",
      U"a\u00E9\u03C3\u0436\u65E5\U0001F600\U00010348 ",
  };
  const size_t lengths[] = {63, 64, 65, 127, 128, 129, 255, 256, 257, 300, 511, 512, 513, 700, 1100, 2100};
  const size_t skews[] = {0, 1, 63, 64, 65, 127, 128, 129, 200, 383, 384, 385, 600};
  const double rates[] = {0.0, 0.01, 0.05, 0.15, 0.3, 0.6};
  for (int round = 0; round < 260; ++round) {
    const std::u32string& alphabet = alphabets[rng() % std::size(alphabets)];
    const size_t m = lengths[rng() % std::size(lengths)];
    const size_t skew = skews[rng() % std::size(skews)];
    const double rate = rates[rng() % std::size(rates)];
    const std::u32string a = random_text(rng, m, alphabet);
    std::u32string b = edited(rng, a, static_cast<size_t>(rate * static_cast<double>(m)), alphabet);
    // The length difference as text added in one place or spread out.
    const std::u32string extra = random_text(rng, skew, alphabet);
    if (rng() % 2) {
      b.insert(rng() % (b.size() + 1), extra);
    } else {
      for (char32_t c : extra) b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), c);
    }
    const size_t want = reference_distance(a, b);
    ASSERT_EQ(levenshtein(a, b), want) << "round " << round << ": " << m << " vs " << b.size();
    ASSERT_EQ(levenshtein(b, a), want) << "round " << round;
  }
}

TEST(Levenshtein, DistancesAtTheStripEdgesMatchDynamicProgramme) {
  // Substitutions only keep the best path on the main diagonal, so the
  // distance lands just inside or just outside a strip's reach (about 192
  // and 448 cells); inserted text moves the end diagonal as well.
  std::mt19937_64 rng(17);
  const std::u32string alphabet = U"abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t m : {600u, 1300u})
    for (size_t subs : {186u, 190u, 191u, 192u, 193u, 194u, 198u, 444u, 447u, 448u, 449u, 452u})
      for (size_t skew : {0u, 3u, 130u}) {
        const std::u32string a = random_text(rng, m, alphabet);
        std::u32string b = a;
        for (size_t k = 0; k < subs && k < m; ++k) {
          const size_t at = (k * m) / subs;
          b[at] = b[at] == U'a' ? U'b' : U'a';
        }
        b.insert(rng() % (b.size() + 1), random_text(rng, skew, alphabet));
        ASSERT_EQ(levenshtein(a, b), reference_distance(a, b)) << m << " chars, " << subs << " subs, " << skew;
        ASSERT_EQ(levenshtein(b, a), reference_distance(a, b));
      }
}

TEST(Levenshtein, UnrelatedAndRepetitiveTextsMatchDynamicProgramme) {
  std::mt19937_64 rng(8);
  for (size_t m : {100u, 400u, 900u, 1700u, 3000u}) {
    // Disjoint alphabets: no character matches.
    const std::u32string a = random_text(rng, m, U"abcdefghijklm");
    const std::u32string b = random_text(rng, m + m / 3, U"nopqrstuvwxyz");
    EXPECT_EQ(levenshtein(a, b), b.size());
    // One repeated character against the same with a few others.
    const std::u32string same(m, U'x');
    std::u32string near = same;
    for (size_t k = 0; k < 5; ++k) near[rng() % m] = U'y';
    near.insert(near.begin() + static_cast<std::ptrdiff_t>(rng() % m), U'z');
    EXPECT_EQ(levenshtein(same, near), reference_distance(same, near)) << m;
    // Unrelated texts over one alphabet: the widest search.
    const std::u32string c = random_text(rng, m + 7, U"abcdefgh");
    EXPECT_EQ(levenshtein(a, c), reference_distance(a, c)) << m;
  }
}

TEST(Levenshtein, IdsMatchDynamicProgramme) {
  std::mt19937_64 rng(12);
  for (int round = 0; round < 40; ++round) {
    // Small ids (word numbers) and arbitrary 32-bit values.
    const bool small = round % 2 == 0;
    const size_t vocabulary = small ? 2 + rng() % 300 : 0;
    auto symbol = [&] { return small ? static_cast<std::uint32_t>(rng() % vocabulary) : static_cast<std::uint32_t>(rng()); };
    std::vector<std::uint32_t> a(1 + rng() % 1500);
    for (auto& v : a) v = symbol();
    std::vector<std::uint32_t> b = a;
    const size_t edits = rng() % (a.size() / 4 + 2);
    for (size_t k = 0; k < edits; ++k) {
      const size_t at = rng() % (b.size() + 1);
      if (k % 3 == 0 && at < b.size()) b[at] = symbol();
      else if (k % 3 == 1) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), symbol());
      else if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(levenshtein_ids(a, b), reference_distance(a, b)) << "round " << round;
  }
}

TEST(Levenshtein, BatchedDistancesOfManyTextsMatch) {
  // Batches of every size, texts sorted by length (as the table metric
  // passes them) and not, some beyond 64 characters or outside ASCII.
  std::mt19937_64 rng(31);
  const std::u32string ascii = U"abcde fghij";
  const std::u32string mixed = U"abc\u00E9\u65E5\U0001F600 ";
  for (int round = 0; round < 60; ++round) {
    const std::u32string& alphabet = round % 3 == 2 ? mixed : ascii;
    const size_t plen = std::vector<size_t>{1, 2, 13, 27, 63, 64, 65}[rng() % 7];
    const std::u32string pattern = random_text(rng, plen, alphabet);
    std::vector<std::u32string> texts(rng() % 41);
    for (auto& t : texts) {
      const size_t len = rng() % 4 == 0 ? rng() % 90 : rng() % 20;
      t = rng() % 3 == 0 ? edited(rng, pattern, 1 + rng() % 4, alphabet) : random_text(rng, len, alphabet);
      if (round % 5 == 1 && !t.empty()) t[rng() % t.size()] = U'\u00F1';  // one text outside ASCII
    }
    if (round % 2 == 0)
      std::stable_sort(texts.begin(), texts.end(), [](const auto& x, const auto& y) { return x.size() < y.size(); });
    std::vector<std::u32string_view> views(texts.begin(), texts.end());
    std::vector<size_t> out(views.size());
    CharPattern(pattern).distances(views, out);
    for (size_t k = 0; k < views.size(); ++k)
      ASSERT_EQ(out[k], reference_distance(pattern, texts[k])) << "round " << round << ", text " << k;
  }
}

TEST(Levenshtein, BatchedCellDistancesMatch) {
  std::mt19937_64 rng(7);
  const std::u32string alphabet = U"abc\u00E9\u65E5 ";
  std::vector<std::u32string> texts;
  for (size_t n : {0, 1, 3, 5, 8, 8, 12, 20, 64, 65, 90}) texts.push_back(random_text(rng, n, alphabet));
  std::vector<std::u32string_view> views(texts.begin(), texts.end());
  std::vector<size_t> out(views.size());
  for (const std::u32string& p : texts) {
    CharPattern(p).distances(views, out);
    for (size_t k = 0; k < views.size(); ++k)
      EXPECT_EQ(out[k], reference_distance(p, texts[k])) << "pattern length " << p.size();
  }
}

TEST(Levenshtein, IdsWithManyDistinctSymbolsUseTheSparseTable) {
  // Twelve thousand distinct symbols: too many for the dense match table.
  std::mt19937_64 rng(99);
  std::vector<std::uint32_t> a(12000);
  for (auto& v : a) v = static_cast<std::uint32_t>(rng());
  a[17] = 0xFFFFFFFFu;  // the value the symbol table uses for empty slots
  a[4000] = 0;
  std::vector<std::uint32_t> b = a;
  for (size_t k = 0; k < 600; ++k) {
    const size_t at = rng() % b.size();
    if (k % 3 == 0) b[at] = static_cast<std::uint32_t>(rng());
    else if (k % 3 == 1) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), a[rng() % a.size()]);
    else b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
  }
  EXPECT_EQ(levenshtein_ids(a, b), reference_distance(a, b));
}

TEST(Levenshtein, SymbolOfTheEmptySlotValueCounts) {
  const std::vector<std::uint32_t> a = {0xFFFFFFFFu, 1, 0xFFFFFFFFu};
  const std::vector<std::uint32_t> b = {1, 0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(levenshtein_ids(a, b), reference_distance(a, b));
  EXPECT_EQ(levenshtein_ids(a, std::vector<std::uint32_t>{2, 3, 4}), 3u);
}

TEST(WordDistance, WordsAreEqualOnlyWhenIdentical) {
  auto words = [](std::initializer_list<std::string_view> w) { return std::vector<std::string_view>(w); };
  EXPECT_EQ(word_distance(words({}), words({})), 0u);
  EXPECT_EQ(word_distance(words({}), words({"a", "b"})), 2u);
  EXPECT_EQ(word_distance(words({"the", "cat", "sat"}), words({"the", "sat"})), 1u);
  EXPECT_EQ(word_distance(words({"The", "cat"}), words({"the", "cat"})), 1u);
  EXPECT_EQ(word_distance(words({"a", "b", "c", "d"}), words({"d", "c", "b", "a"})), 4u);
}

TEST(WordDistance, MatchesDynamicProgrammeOnLongRandomTexts) {
  std::mt19937_64 rng(3);
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta"};
  for (size_t n : {10u, 70u, 400u, 2000u}) {
    std::vector<std::string_view> a, b;
    for (size_t k = 0; k < n; ++k) a.push_back(vocabulary[rng() % vocabulary.size()]);
    for (size_t k = 0; k < n + n / 7; ++k) b.push_back(vocabulary[rng() % vocabulary.size()]);
    std::vector<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
    EXPECT_EQ(word_distance(a, b), reference_distance(sa, sb)) << n << " words";
  }
}

TEST(WordDistance, WordsThatShareBytesStayApart) {
  // Words told apart only past their first eight bytes, by length, or by a
  // NUL byte; and enough distinct words that the word table grows.
  std::vector<std::string> vocabulary = {"",          "a",          std::string("a\0", 2), "abcdefgh",
                                         "abcdefghi", "abcdefghij", std::string("abcdefgh\0", 9),
                                         "abcdefghijklmnopqrstuvwxyz0", "abcdefghijklmnopqrstuvwxyz1"};
  for (int k = 0; k < 6000; ++k) vocabulary.push_back("w" + std::to_string(k));
  std::mt19937_64 rng(77);
  for (size_t n : {9u, 40u, 400u, 9000u}) {
    std::vector<std::string> sa, sb;
    for (size_t k = 0; k < n; ++k) sa.push_back(vocabulary[rng() % std::min(vocabulary.size(), n)]);
    sb = sa;
    for (size_t k = 0; k < n / 10 + 2; ++k) sb[rng() % sb.size()] = vocabulary[rng() % 9];
    std::vector<std::string_view> a(sa.begin(), sa.end()), b(sb.begin(), sb.end());
    if (n < 1000) {
      EXPECT_EQ(word_distance(a, b), reference_distance(sa, sb)) << n << " words";
    } else {
      // Many words: the same distance over ids from a standard map.
      std::map<std::string, std::uint32_t> ids;
      std::vector<std::uint32_t> ia, ib;
      for (const auto& w : sa) ia.push_back(ids.try_emplace(w, static_cast<std::uint32_t>(ids.size())).first->second);
      for (const auto& w : sb) ib.push_back(ids.try_emplace(w, static_cast<std::uint32_t>(ids.size())).first->second);
      EXPECT_GT(ids.size(), 4096u);
      EXPECT_EQ(word_distance(a, b), levenshtein_ids(ia, ib)) << n << " words";
    }
  }
}

}  // namespace
}  // namespace vantorel
