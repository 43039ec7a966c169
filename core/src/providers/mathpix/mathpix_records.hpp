// The records of the Mathpix replies, declared once for the strict reader.
// Each reply is first read as a generic value (a repeated key keeps its last
// value), then the record is read from that value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace vantorel::mathpix {

// An outline: points as arrays of numbers, (x, y) from the first two.
using Contour = std::vector<std::vector<double>>;

// One element of "line_data" of an image reply.
struct LineData {
  std::string type;
  std::optional<std::string> subtype;
  std::optional<std::string> text;
  std::optional<Contour> cnt;
  std::optional<double> confidence;
  std::optional<bool> included;
  std::optional<bool> conversion_output;

  static constexpr auto wire_record() {
    using W = LineData;
    return wire::record("LineData", wire::defaulted<&W::type>("type"),
                        wire::optional<&W::subtype>("subtype"), wire::optional<&W::text>("text"),
                        wire::optional<&W::cnt>("cnt"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::optional<&W::included>("included"),
                        wire::optional<&W::conversion_output>("conversion_output"));
  }
};

// One element of "word_data" of an image reply.
struct WordData {
  std::optional<std::string> text;
  std::optional<Contour> cnt;
  std::optional<double> confidence;

  static constexpr auto wire_record() {
    using W = WordData;
    return wire::record("WordData", wire::optional<&W::text>("text"),
                        wire::optional<&W::cnt>("cnt"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

// Reply of POST {base}/v3/text.
struct TextResult {
  std::optional<std::string> request_id;
  std::optional<std::string> text;
  std::optional<double> confidence;
  std::vector<LineData> line_data;
  std::vector<WordData> word_data;
  std::optional<double> image_width;
  std::optional<double> image_height;

  static constexpr auto wire_record() {
    using W = TextResult;
    return wire::record("TextResult", wire::optional<&W::request_id>("request_id"),
                        wire::optional<&W::text>("text"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::defaulted<&W::line_data>("line_data"),
                        wire::defaulted<&W::word_data>("word_data"),
                        wire::optional<&W::image_width>("image_width"),
                        wire::optional<&W::image_height>("image_height"));
  }
};

// Reply of GET {base}/v3/pdf/{pdf_id}.
struct PdfStatus {
  std::optional<std::string> status;
  std::optional<std::uint32_t> num_pages;

  static constexpr auto wire_record() {
    using W = PdfStatus;
    return wire::record("PdfStatus", wire::optional<&W::status>("status"),
                        wire::optional<&W::num_pages>("num_pages"));
  }
};

// One element of "lines" of a lines.json page.
struct PdfLine {
  std::optional<std::string> id;
  std::optional<std::string> parent_id;
  std::string type;
  std::optional<std::string> subtype;
  std::optional<std::string> text;
  std::optional<std::string> text_display;
  std::optional<bool> conversion_output;
  std::optional<Contour> cnt;
  std::optional<double> confidence;

  static constexpr auto wire_record() {
    using W = PdfLine;
    return wire::record("PdfLine", wire::optional<&W::id>("id"),
                        wire::optional<&W::parent_id>("parent_id"),
                        wire::defaulted<&W::type>("type"),
                        wire::optional<&W::subtype>("subtype"), wire::optional<&W::text>("text"),
                        wire::optional<&W::text_display>("text_display"),
                        wire::optional<&W::conversion_output>("conversion_output"),
                        wire::optional<&W::cnt>("cnt"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

// One element of "pages" of lines.json.
struct LinesPage {
  std::uint32_t page = 0;
  std::optional<double> page_width;
  std::optional<double> page_height;
  std::vector<PdfLine> lines;

  static constexpr auto wire_record() {
    using W = LinesPage;
    return wire::record("LinesPage", wire::required<&W::page>("page"),
                        wire::optional<&W::page_width>("page_width"),
                        wire::optional<&W::page_height>("page_height"),
                        wire::defaulted<&W::lines>("lines"));
  }
};

// Reply of GET {base}/v3/pdf/{pdf_id}.lines.json.
struct LinesJson {
  std::vector<LinesPage> pages;

  static constexpr auto wire_record() {
    return wire::record("LinesJson", wire::defaulted<&LinesJson::pages>("pages"));
  }
};

}  // namespace vantorel::mathpix
