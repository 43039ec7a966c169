// Mistral OCR replies to parse and extract results, and the provider row.
#include <cmath>
#include <limits>

#include "builders.hpp"
#include "http.hpp"
#include "providers/mistral/mistral.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using mistral::Corners;
using mistral::Dimensions;
using mistral::OcrWire;
using mistral::WireBlock;
using mistral::WireImage;
using mistral::WirePage;

// A linear lookup in a fixed table; an unknown or empty type gives other. "aside_text" counts as
// text, and "image" counts as figure.
BlockType mistral_block_type(std::string_view type) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  static constexpr Entry kTypes[] = {
      {"text", BlockType::text},     {"aside_text", BlockType::text},
      {"title", BlockType::title},   {"list", BlockType::list},
      {"table", BlockType::table},   {"image", BlockType::figure},
      {"header", BlockType::header}, {"footer", BlockType::footer},
      {"caption", BlockType::caption}, {"equation", BlockType::formula},
  };
  for (const Entry& e : kTypes)
    if (e.name == type) return e.type;
  return BlockType::other;
}

std::optional<BBox> mistral_box(const Corners& c, const std::optional<Dimensions>& dimensions) {
  if (!c.top_left_x || !c.top_left_y || !c.bottom_right_x || !c.bottom_right_y) return std::nullopt;
  if (!dimensions || !dimensions->width || !dimensions->height) return std::nullopt;
  const double w = *dimensions->width, h = *dimensions->height;
  // The !(x > 0) form rejects NaN as well as zero and negatives. For example, corners (100, 200)
  // to (300, 400) on a 1000 × 2000 page give fractions 0.1, 0.1, 0.3 and 0.2.
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  return clamped_bbox(*c.top_left_x / w, *c.top_left_y / h, *c.bottom_right_x / w,
                      *c.bottom_right_y / h);
}

Page mistral_page(const WirePage& wire, OutputKind output) {
  // For text output every markdown string becomes plain text; otherwise it passes through
  // unchanged.
  auto as_output = [output](const std::string& markdown) {
    return output == OutputKind::text ? markdown_to_text(markdown) : markdown;
  };
  Page page;
  // Turns the zero-based wire index into a one-based page number, so index 0 gives page 1. At the
  // largest uint32 value the index is kept, because adding one would wrap it to 0.
  page.page_number =
      wire.index == std::numeric_limits<std::uint32_t>::max() ? wire.index : wire.index + 1;
  // When layout blocks are present they become the page's blocks. An empty list counts as no
  // blocks and takes the fallback below.
  if (wire.blocks && !wire.blocks->empty()) {
    for (const WireBlock& b : *wire.blocks) {
      Block block;
      block.type = mistral_block_type(b.type);
      // Block text is not set on this path, unlike on the fallback blocks.
      block.content = as_output(b.content);
      block.bbox = mistral_box(b.corners(), wire.dimensions);
      if (b.confidence_scores) block.confidence = b.confidence_scores->average_content_confidence_score;
      block.page_number = page.page_number;
      page.blocks.push_back(std::move(block));
    }
  } else {
    // Without layout blocks: the page's text, then its images as figures.
    Block text;
    text.type = BlockType::text;
    text.content = as_output(wire.markdown);
    text.text = markdown_to_text(wire.markdown);
    text.page_number = page.page_number;
    page.blocks.push_back(std::move(text));
    // Adds one figure per image after the text block. Its content names the image by id as both
    // alt text and target, so id "img-0" gives "![img-0](img-0)".
    for (const WireImage& image : wire.images) {
      Block figure;
      figure.type = BlockType::figure;
      figure.content = "![" + image.id + "](" + image.id + ")";
      figure.text = std::string();
      figure.bbox = mistral_box(image.corners(), wire.dimensions);
      figure.page_number = page.page_number;
      page.blocks.push_back(std::move(figure));
    }
  }
  if (wire.dimensions) {
    page.width = wire.dimensions->width;
    page.height = wire.dimensions->height;
  }
  // The page markdown and text come from the page's markdown, whichever path built the blocks.
  page.markdown = as_output(wire.markdown);
  page.text = markdown_to_text(wire.markdown);
  return page;
}

Usage mistral_usage(const OcrWire& reply) {
  Usage usage;
  // A reported count of 0 is treated like an absent one. It falls back to the number of pages in
  // the reply, capped at the uint32 maximum.
  if (reply.usage_info && reply.usage_info->pages_processed != 0) {
    usage.pages = reply.usage_info->pages_processed;
  } else {
    usage.pages = static_cast<std::uint32_t>(
        std::min<size_t>(reply.pages.size(), std::numeric_limits<std::uint32_t>::max()));
  }
  return usage;
}

Task<Result<ParseResponse>> mistral_parse(DocumentRequest request, std::string model) {
  // output and include_raw are copied before request is moved into the call.
  const OutputKind output = request.output;
  const bool include_raw = request.include_raw;
  auto reply = co_await mistral_post_ocr(std::move(request), model, std::nullopt);
  if (!reply) co_return fail(std::move(reply.error()));
  const OcrWire& wire = reply->wire;

  std::vector<Page> pages;
  pages.reserve(wire.pages.size());
  for (const WirePage& page : wire.pages) pages.push_back(mistral_page(page, output));
  // The model label is "mistral/" plus the caller's name. The model the reply names goes to
  // metadata only when it is non-empty.
  auto response = new_parse_response(std::string(kMistralId), "mistral/" + model,
                                     std::move(pages), mistral_usage(wire));
  if (!response) co_return response;
  if (!wire.model.empty()) response->metadata["mistral_model"] = wire.model;
  if (wire.usage_info && wire.usage_info->doc_size_bytes)
    response->metadata["mistral_doc_size_bytes"] = *wire.usage_info->doc_size_bytes;
  // The DPI is read from the first page only, and a non-finite value is stored as JSON null.
  if (!wire.pages.empty() && wire.pages[0].dimensions && wire.pages[0].dimensions->dpi) {
    double dpi = *wire.pages[0].dimensions->dpi;
    response->metadata["mistral_dpi"] = std::isfinite(dpi) ? Json(dpi) : Json();
  }
  if (include_raw) response->raw = std::move(reply->value);
  co_return response;
}

Task<Result<ExtractResponse>> mistral_extract(ExtractRequest request, std::string model) {
  // The schema is moved into the annotation. Instructions become the prompt only when they are
  // non-empty, which keeps the prompt never empty.
  AnnotationRequest wanted{std::move(request.schema), std::nullopt};
  if (request.instructions && !request.instructions->empty()) wanted.prompt = request.instructions;
  const bool include_raw = request.request.include_raw;
  const bool citations = request.citations;
  auto reply = co_await mistral_post_ocr(std::move(request.request), model, std::move(wanted));
  if (!reply) co_return fail(std::move(reply.error()));
  const OcrWire& wire = reply->wire;

  auto failure = [](std::string message) {
    Error e = make_error(ErrorKind::provider, std::move(message), true);
    e.provider = std::string(kMistralId);
    return e;
  };
  // An absent annotation and one that is blank after trimming both fail as a provider error.
  std::string_view annotation =
      wire.document_annotation ? trim_space(*wire.document_annotation) : std::string_view();
  if (annotation.empty())
    co_return fail(
        failure("response has no document_annotation (the model returned no structured output)"));
  auto data = read_json_value(annotation);
  if (!data)
    co_return fail(failure("document_annotation is not valid JSON: " + data.error() +
                           "; starts: " + body_snippet(annotation)));

  auto response = new_extract_response(std::string(kMistralId), "mistral/" + model,
                                       std::move(*data), mistral_usage(wire));
  if (!response) co_return response;
  // Unlike mistral_parse, this sets the model key even when the reply names no model.
  response->metadata["mistral_model"] = wire.model;
  // No citations are produced; a request for them is only noted in metadata.
  if (citations) response->metadata["mistral_citations_unsupported"] = true;
  if (include_raw) response->raw = std::move(reply->value);
  co_return response;
}

// Only parse and extract are supplied as functions here.
ProviderHandle mistral_provider() {
  return provider_from_functions({.id = kMistralId,
                                  .parse = mistral_parse,
                                  .extract = mistral_extract});
}

}  // namespace vantorel
