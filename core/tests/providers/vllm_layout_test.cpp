// Reading a layout model's page answer: fences, where the list sits, cut-off
// answers, categories by dialect, formula and table text, and boxes.
#include <gtest/gtest.h>

#include "providers/vllm/vllm.hpp"

namespace vantorel {
namespace {

// Short names for the two dialects the cases below switch between.
constexpr auto kInf = VllmLayoutDialect::infinity;
constexpr auto kDots = VllmLayoutDialect::dots;

// Builds one layout item as JSON text with a fixed box of 100, 200, 300, 400. The category and
// text are pasted in as given, so callers pass plain words only.
std::string item(std::string_view category, std::string_view text) {
  return R"({"bbox": [100, 200, 300, 400], "category": ")" + std::string(category) +
         R"(", "text": ")" + std::string(text) + R"("})";
}

// Collects each block's content in page order so a whole page can be compared with one expected
// vector.
std::vector<std::string> contents(const VllmPageBlocks& page) {
  std::vector<std::string> out;
  for (const Block& b : page.blocks) out.push_back(b.content);
  return out;
}

// Runs each answer through vllm_page_blocks for page 3 with no image size, in the infinity dialect
// and markdown output.
TEST(VllmLayout, AnswersAsATableOfCases) {
  // Three complete items whose contents read A, B and C. The cases join them into lists, nest them
  // or cut them off.
  const std::string a = R"({"bbox":[1,2,3,4],"category":"text","text":"A"})";
  const std::string b = R"({"bbox":[1,2,3,4],"category":"text","text":"B"})";
  const std::string c = R"({"bbox":[1,2,3,4],"category":"text","text":"C"})";
  // The flags default to false. rescued means a cut-off list gave up its complete items.
  // unstructured means no list could be read, so the whole answer became one block.
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> blocks;
    bool rescued = false;
    bool unstructured = false;
  };
  // When an answer is cut inside its first item, nothing complete is left, so the whole answer
  // falls back to a single unstructured block. A number among the items sends the whole list down
  // the same path. A blank answer gives no blocks and sets neither flag.
  const Case cases[] = {
      {"clean list", "[" + a + "," + b + "]", {"A", "B"}},
      {"fenced json", "```json\n[" + a + "]\n```", {"A"}},
      {"prose before the fence", "Here you go:\n```json\n[" + a + "]\n```\nDone.", {"A"}},
      {"list of column lists", "[[" + a + "],[" + b + "," + c + "]]", {"A", "B", "C"}},
      {"bare item", a, {"A"}},
      {"list under the first key", R"({"z": [1], "a": [)" + a + "]}", {"A"}},
      {"empty list", "[]", {}},
      // A finished list keeps every item whatever follows it.
      {"trailing prose", "[" + a + "," + b + "," + c + "]\nThat is the page.", {"A", "B", "C"}},
      {"cut in the third item", "[" + a + ",\n" + b + ",\n{\"bbox\": [5, 6", {"A", "B"}, true},
      {"cut in the second item", "[" + a + ", {\"bbox\": [5", {"A"}, true},
      {"cut in the first item", "[{\"bbox\": [1, 2, 3", {"[{\"bbox\": [1, 2, 3"}, false, true},
      // Items that open with a space are not counted as item starts.
      {"cut, spaced items", "[{ \"bbox\":[1],\"text\":\"A\"}, { \"bbox\": [2", {"[{ \"bbox\":[1],\"text\":\"A\"}, { \"bbox\": [2"}, false, true},
      {"object cut inside its list", "{\"items\": [" + a + "," + b + ", {\"bbox\"",
       {"{\"items\": [" + a + "," + b + ", {\"bbox\""}, false, true},
      {"number among the items", "[" + a + ", 7]", {"[" + a + ", 7]"}, false, true},
      {"string answer", "\"just text\"", {"\"just text\""}, false, true},
      {"object without a list", R"({"page": 1})", {R"({"page": 1})"}, false, true},
      {"plain markdown", "# Title\n\nSome **bold** text", {"# Title\n\nSome **bold** text"}, false, true},
      {"blank answer", "  \n ", {}},
  };
  for (const Case& k : cases) {
    VllmPageBlocks page = vllm_page_blocks(k.answer, 3, std::nullopt, kInf, OutputKind::markdown);
    EXPECT_EQ(contents(page), k.blocks) << k.name;
    EXPECT_EQ(page.rescued, k.rescued) << k.name;
    EXPECT_EQ(page.unstructured, k.unstructured) << k.name;
    // Every block carries the page number passed in, whichever path built it.
    for (const Block& b : page.blocks) EXPECT_EQ(b.page_number, 3u) << k.name;
  }
  // The unstructured block reads as plain text and has no box.
  VllmPageBlocks md = vllm_page_blocks("# Title\n\n**bold**", 1, std::nullopt, kInf, OutputKind::text);
  // With text output the fallback block's content equals its text, and the markdown emphasis is
  // gone.
  ASSERT_EQ(md.blocks.size(), 1u);
  EXPECT_EQ(md.blocks[0].type, BlockType::text);
  EXPECT_FALSE(md.blocks[0].bbox);
  EXPECT_EQ(md.blocks[0].content, *md.blocks[0].text);
  EXPECT_EQ(md.blocks[0].content.find('*'), std::string::npos);
}

TEST(VllmLayout, StripFences) {
  // Surrounding whitespace is trimmed. The json or markdown label line and the closing fence are
  // removed, and a \r\n after the label is handled too.
  EXPECT_EQ(vllm_strip_fences("  ```json\r\n[1]\n```  "), "[1]");
  EXPECT_EQ(vllm_strip_fences("```markdown\n# T\n```"), "# T");
  // An html label is not dropped, so the word stays at the start of the result.
  EXPECT_EQ(vllm_strip_fences("```html\n<p>x</p>\n```"), "html\n<p>x</p>");
  EXPECT_EQ(vllm_strip_fences("```\n[1]"), "[1]");  // no closing fence
  EXPECT_EQ(vllm_strip_fences(" plain "), "plain");
}

// Category names match case by case and per dialect. infinity uses lowercase snake_case names and
// dots uses capitalised hyphenated names. A name from the other dialect, such as "Title" under
// infinity or "title" under dots, reads as plain text.
TEST(VllmLayout, CategoriesByDialect) {
  struct Case {
    VllmLayoutDialect dialect;
    const char* category;
    BlockType type;
  };
  const Case cases[] = {
      {kInf, "title", BlockType::title},           {kInf, "Title", BlockType::text},
      {kInf, "header", BlockType::header},         {kInf, "footer", BlockType::footer},
      {kInf, "table_caption", BlockType::caption}, {kInf, "formula_caption", BlockType::caption},
      {kInf, "page_footnote", BlockType::footnote}, {kInf, "figure_footnote", BlockType::footnote},
      {kInf, "Section-header", BlockType::text},   {kDots, "Section-header", BlockType::section_header},
      {kDots, "List-item", BlockType::list},       {kDots, "Page-header", BlockType::header},
      {kDots, "Page-footer", BlockType::footer},   {kDots, "Picture", BlockType::figure},
      {kDots, "Caption", BlockType::caption},      {kDots, "Footnote", BlockType::footnote},
      {kDots, "title", BlockType::text},           {kDots, "Text", BlockType::text},
  };
  for (const Case& k : cases) {
    // A 1000 by 1000 image size is passed so that a box can be built. Only the type is checked
    // here.
    auto block = vllm_item_block(Json::parse(item(k.category, "x")), 1, ImageSize{1000, 1000},
                                 k.dialect, OutputKind::markdown);
    ASSERT_TRUE(block) << k.category;
    EXPECT_EQ(block->type, k.type) << k.category;
  }
  // No category, or one that is not a string, reads as text.
  auto plain = vllm_item_block(Json::parse(R"({"category": 5, "text": "x"})"), 1, std::nullopt,
                               kDots, OutputKind::markdown);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, BlockType::text);
}

// The helper builds an infinity item with no image size. Only content and text are under test.
TEST(VllmLayout, ContentAndTextByType) {
  auto block = [](std::string_view category, std::string_view text,
                  OutputKind output = OutputKind::markdown) {
    Json j = {{"category", category}, {"text", text}};
    return vllm_item_block(j, 1, std::nullopt, kInf, output);
  };
  struct Formula {
    const char* in;
    const char* content;
  };
  // Content depends on the delimiters. A bare expression and a balanced \[ \] or $$ pair become a
  // display block with the inner text trimmed and on its own line. An inline $x$, an inner $ and
  // an unmatched \[ are left as they are.
  const Formula formulas[] = {
      {"$$ x^2 $$", "$$\nx^2\n$$"},
      {"$$a$b$$", "$$a$b$$"},
      {"$x$", "$x$"},
      {"\\[ y \\]", "$$\ny\n$$"},
      {"a \\[ b", "a \\[ b"},
      {"E = mc^2", "$$\nE = mc^2\n$$"},
  };
  for (const Formula& f : formulas) {
    auto b = block("formula", f.in);
    ASSERT_TRUE(b) << f.in;
    EXPECT_EQ(b->content, f.content) << f.in;
    // The text field always keeps the model's original formula string.
    EXPECT_EQ(b->text, f.in) << f.in;
  }

  // An HTML table keeps its markup as content. Its text joins cells with a space and rows with a
  // newline, giving "a b\nc".
  auto table = block("table", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->content, "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>");
  EXPECT_EQ(table->text, "a b\nc");
  // A table without HTML passes through unchanged in both fields.
  auto bare_table = block("table", "a | b");
  ASSERT_TRUE(bare_table);
  EXPECT_EQ(bare_table->content, "a | b");
  EXPECT_EQ(bare_table->text, "a | b");

  // A figure with blank text still yields a block, with empty content. A blank table or text item
  // yields no block at all.
  auto figure = block("figure", "  ");
  ASSERT_TRUE(figure);
  EXPECT_EQ(figure->type, BlockType::figure);
  EXPECT_EQ(figure->content, "");
  EXPECT_FALSE(block("table", " "));
  EXPECT_FALSE(block("text", ""));

  // In text output a title is trimmed and loses its ** emphasis. No confidence is set.
  auto text = block("title", " **Report** ", OutputKind::text);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->content, "Report");
  EXPECT_EQ(text->text, "Report");
  EXPECT_FALSE(text->confidence);
}

TEST(VllmLayout, Boxes) {
  auto box = [](std::string_view bbox, VllmLayoutDialect dialect, VllmPageSize size) {
    Json j = Json::parse(R"({"text": "x", "bbox": )" + std::string(bbox) + "}");
    // The item always has text "x", so a block is expected. Only its box varies.
    return vllm_item_block(j, 1, size, dialect, OutputKind::markdown)->bbox;
  };
  const ImageSize page{1700, 2200};
  // infinity boxes are on a 0–1000 grid whatever the image size: 100 → 0.1, 400 → 0.4.
  auto b = box("[100, 200, 300, 400]", kInf, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->x0, 0.1);
  EXPECT_DOUBLE_EQ(b->y0, 0.2);
  EXPECT_DOUBLE_EQ(b->x1, 0.3);
  EXPECT_DOUBLE_EQ(b->y1, 0.4);
  // Corners given in reverse are reordered, so x0 ≤ x1 and y0 ≤ y1.
  auto swapped = box("[300, 400, 100, 200]", kInf, std::nullopt);
  ASSERT_TRUE(swapped);
  EXPECT_DOUBLE_EQ(swapped->x0, 0.1);
  EXPECT_DOUBLE_EQ(swapped->y1, 0.4);
  // 1200/1000 is clamped to 1.0.
  EXPECT_DOUBLE_EQ(box("[0, 0, 1200, 500]", kInf, std::nullopt)->x1, 1.0);
  // A non-number entry is dropped, which leaves exactly four numbers, so y0 = 200/1000 = 0.2.
  auto with_string = box(R"([100, "x", 200, 300, 400])", kInf, std::nullopt);
  ASSERT_TRUE(with_string);
  EXPECT_DOUBLE_EQ(with_string->y0, 0.2);
  // Three or five numbers, or a box given as a string, yield no box.
  EXPECT_FALSE(box("[1, 2, 3]", kInf, std::nullopt));
  EXPECT_FALSE(box("[1, 2, 3, 4, 5]", kInf, std::nullopt));
  EXPECT_FALSE(box(R"("1,2,3,4")", kInf, std::nullopt));

  // dots: pixels of the image as the model resized it; none without a size.
  auto dots = box("[854, 1106, 1708, 2212]", kDots, page);
  ASSERT_TRUE(dots);
  EXPECT_DOUBLE_EQ(dots->x0, 0.5);
  EXPECT_DOUBLE_EQ(dots->y0, 0.5);
  EXPECT_DOUBLE_EQ(dots->x1, 1.0);
  EXPECT_FALSE(box("[1, 2, 3, 4]", kDots, std::nullopt));
}

// Each case gives the input width and height, then the expected resized width and height.
TEST(VllmLayout, ResizedSize) {
  struct Case {
    std::uint32_t w, h, rw, rh;
  };
  // 1700/28 ≈ 60.7 rounds to 61, and 61·28 = 1708. 2200/28 ≈ 78.6 rounds to 79, giving 2212. For
  // 70, 70/28 = 2.5 rounds to the even 2, giving 56.
  const Case cases[] = {
      {1700, 2200, 1708, 2212},  // nearest multiples of 28
      {70, 70, 56, 56},          // 2.5 goes to the even neighbour
      {10, 10, 56, 56},          // scaled up to the minimum area
      {20, 30, 56, 84},
      {8000, 4000, 4732, 2352},  // scaled down under the maximum area
      {1, 100000, 28, 99988},    // a sliver keeps the 28-pixel floor
  };
  for (const Case& k : cases) {
    ImageSize r = vllm_resized_size(k.w, k.h);
    EXPECT_EQ(r.width, k.rw) << k.w << "x" << k.h;
    EXPECT_EQ(r.height, k.rh) << k.w << "x" << k.h;
    // Every result must stay within this area bound. For example 4732·2352 = 11,129,664.
    EXPECT_LE(double(r.width) * r.height, 11289600.0);
  }
}

}  // namespace
}  // namespace vantorel
