#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "json.hpp"

namespace vantorel {
namespace {

TEST(FormatDouble, Table) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},      {2.0, "2.0"},          {0.5, "0.5"},
      {0.015, "0.015"},   {1e21, "1e21"},      {1e-7, "1e-7"},        {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},  {9.999e15, "9999000000000000.0"},           {1e16, "1e16"},
      {-3.25, "-3.25"},   {123456.789, "123456.789"},                 {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    if (std::isfinite(c.value)) EXPECT_EQ(std::strtod(format_double(c.value).c_str(), nullptr), c.value);
  }
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonText, SortedCompactAndTyped) {
  Json v = Json::parse(R"({"b":[1,-2,3.0,"x\u0001"],"a":{"d":null,"c":true},"é":18446744073709551615})");
  EXPECT_EQ(to_json_text(v),
            "{\"a\":{\"c\":true,\"d\":null},\"b\":[1,-2,3.0,\"x\\u0001\"],\"é\":18446744073709551615}");
}

TEST(JsonText, DeepNestingDoesNotRecurse) {
  Json v = Json::array();
  Json* cur = &v;
  for (int i = 0; i < 200000; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  std::string text = to_json_text(v);
  EXPECT_EQ(text.size(), 2u * 200001u);
  EXPECT_EQ(json_depth(v), 200001);
  EXPECT_EQ(json_depth(Json(3)), 0);
}

TEST(JsonWriterTest, FieldOrder) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("z").value(std::uint64_t{1}).key("a").begin_array();
  w.value("s").value(true).null().json(Json::object({{"k", 1}}));
  w.end_array().key("m").begin_object().end_object().end_object();
  EXPECT_EQ(out, R"({"z":1,"a":["s",true,null,{"k":1}],"m":{}})");
}

}  // namespace
}  // namespace vantorel
