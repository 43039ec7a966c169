// The records of the Mistral OCR and file-store replies, declared once for
// the strict reader. Every OCR key is optional; keys not listed are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace vantorel::mistral {

// Reply of POST {base}/v1/files.
struct UploadedFile {
  std::string id;

  static constexpr auto wire_record() {
    return wire::record("UploadedFile", wire::required<&UploadedFile::id>("id"));
  }
};

// Reply of GET {base}/v1/files/{id}/url.
struct SignedUrl {
  std::string url;

  static constexpr auto wire_record() {
    return wire::record("SignedUrl", wire::required<&SignedUrl::url>("url"));
  }
};

struct Dimensions {
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> dpi;

  static constexpr auto wire_record() {
    using W = Dimensions;
    return wire::record("Dimensions", wire::optional<&W::width>("width"),
                        wire::optional<&W::height>("height"), wire::optional<&W::dpi>("dpi"));
  }
};

// The corners of a block or image in page units.
struct Corners {
  std::optional<double> top_left_x, top_left_y, bottom_right_x, bottom_right_y;
};

struct BlockConfidence {
  std::optional<double> average_content_confidence_score;

  static constexpr auto wire_record() {
    return wire::record("BlockConfidence",
                        wire::optional<&BlockConfidence::average_content_confidence_score>(
                            "average_content_confidence_score"));
  }
};

struct WireBlock {
  std::string type;
  std::string content;
  std::optional<double> top_left_x, top_left_y, bottom_right_x, bottom_right_y;
  std::optional<BlockConfidence> confidence_scores;

  Corners corners() const { return {top_left_x, top_left_y, bottom_right_x, bottom_right_y}; }

  static constexpr auto wire_record() {
    using W = WireBlock;
    return wire::record("WireBlock", wire::defaulted<&W::type>("type"),
                        wire::defaulted<&W::content>("content"),
                        wire::optional<&W::top_left_x>("top_left_x"),
                        wire::optional<&W::top_left_y>("top_left_y"),
                        wire::optional<&W::bottom_right_x>("bottom_right_x"),
                        wire::optional<&W::bottom_right_y>("bottom_right_y"),
                        wire::optional<&W::confidence_scores>("confidence_scores"));
  }
};

struct WireImage {
  std::string id;
  std::optional<double> top_left_x, top_left_y, bottom_right_x, bottom_right_y;

  Corners corners() const { return {top_left_x, top_left_y, bottom_right_x, bottom_right_y}; }

  static constexpr auto wire_record() {
    using W = WireImage;
    return wire::record("WireImage", wire::defaulted<&W::id>("id"),
                        wire::optional<&W::top_left_x>("top_left_x"),
                        wire::optional<&W::top_left_y>("top_left_y"),
                        wire::optional<&W::bottom_right_x>("bottom_right_x"),
                        wire::optional<&W::bottom_right_y>("bottom_right_y"));
  }
};

struct WirePage {
  std::uint32_t index = 0;  // zero-based
  std::string markdown;
  std::vector<WireImage> images;
  std::optional<Dimensions> dimensions;
  std::optional<std::vector<WireBlock>> blocks;

  static constexpr auto wire_record() {
    using W = WirePage;
    return wire::record("WirePage", wire::defaulted<&W::index>("index"),
                        wire::defaulted<&W::markdown>("markdown"),
                        wire::defaulted<&W::images>("images"),
                        wire::optional<&W::dimensions>("dimensions"),
                        wire::optional<&W::blocks>("blocks"));
  }
};

struct UsageInfo {
  std::uint32_t pages_processed = 0;
  std::optional<std::uint64_t> doc_size_bytes;

  static constexpr auto wire_record() {
    using W = UsageInfo;
    return wire::record("UsageInfo", wire::defaulted<&W::pages_processed>("pages_processed"),
                        wire::optional<&W::doc_size_bytes>("doc_size_bytes"));
  }
};

// Reply of POST {base}/v1/ocr.
struct OcrWire {
  std::vector<WirePage> pages;
  std::string model;
  std::optional<UsageInfo> usage_info;
  std::optional<std::string> document_annotation;  // JSON text, extract only

  static constexpr auto wire_record() {
    using W = OcrWire;
    return wire::record("OcrWire", wire::defaulted<&W::pages>("pages"),
                        wire::defaulted<&W::model>("model"),
                        wire::optional<&W::usage_info>("usage_info"),
                        wire::optional<&W::document_annotation>("document_annotation"));
  }
};

}  // namespace vantorel::mistral
