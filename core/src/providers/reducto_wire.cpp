/*
 * Turns Reducto parse and extract replies, as read into records, back into JSON for a result's raw
 * member. Each writer builds an object holding every record member under its wire name, and nested
 * records go through the matching write overload. Absent optional members become null, as do
 * numbers that are not finite, so the set of keys does not depend on what the reply carried. The
 * extract reply's result is copied as it was read.
 */
#include "providers/reducto_wire.hpp"

#include <cmath>

namespace vantorel::reducto {

namespace {

// JSON has no form for infinities or NaN.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(); }

// An absent optional number is written as null, just like a non-finite one.
Json number(const std::optional<double>& d) { return d ? number(*d) : Json(); }

Json text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

Json count(const std::optional<std::uint32_t>& n) { return n ? Json(*n) : Json(); }

Json write(const WireBBox& b) {
  Json out = Json::object();
  out["left"] = number(b.left);
  out["top"] = number(b.top);
  out["width"] = number(b.width);
  out["height"] = number(b.height);
  // page is always written, because the reader defaults it when it is missing.
  out["page"] = b.page;
  out["original_page"] = count(b.original_page);
  return out;
}

Json write(const GranularConfidence& g) {
  Json out = Json::object();
  out["parse_confidence"] = number(g.parse_confidence);
  out["extract_confidence"] = number(g.extract_confidence);
  return out;
}

Json write(const WireBlock& b) {
  Json out = Json::object();
  out["type"] = b.type;
  out["bbox"] = b.bbox ? write(*b.bbox) : Json();
  out["content"] = b.content;
  out["confidence"] = text(b.confidence);
  out["granular_confidence"] = b.granular_confidence ? write(*b.granular_confidence) : Json();
  return out;
}

Json write(const Chunk& c) {
  Json blocks = Json::array();
  for (const WireBlock& b : c.blocks) blocks.push_back(write(b));
  Json out = Json::object();
  out["content"] = c.content;
  out["blocks"] = std::move(blocks);
  return out;
}

Json write(const ParseResult& r) {
  Json out = Json::object();
  // The variant decides the shape. A full result writes type full and its chunks; a URL result
  // writes type url, the url and result_id, with result_id null when absent.
  if (const auto* full = std::get_if<FullResult>(&r.value)) {
    Json chunks = Json::array();
    for (const Chunk& c : full->chunks) chunks.push_back(write(c));
    out["type"] = "full";
    out["chunks"] = std::move(chunks);
  } else {
    const auto& url = std::get<ParseResult::Url>(r.value);
    out["type"] = "url";
    out["url"] = url.url;
    out["result_id"] = text(url.result_id);
  }
  return out;
}

Json write(const ParseUsage& u) {
  Json out = Json::object();
  out["num_pages"] = u.num_pages;
  out["credits"] = number(u.credits);
  // Each breakdown entry goes through number, so a non-finite credit becomes null while its name
  // stays.
  if (u.credit_breakdown) {
    Json breakdown = Json::object();
    for (const auto& [name, value] : *u.credit_breakdown) breakdown[name] = number(value);
    out["credit_breakdown"] = std::move(breakdown);
  } else {
    out["credit_breakdown"] = Json();
  }
  return out;
}

Json write(const ExtractUsage& u) {
  Json out = Json::object();
  out["num_pages"] = u.num_pages;
  out["num_fields"] = count(u.num_fields);
  out["credits"] = number(u.credits);
  out["extract_mode"] = text(u.extract_mode);
  return out;
}

}  // namespace

Json write_wire(const WireParseResponse& r) {
  Json out = Json::object();
  out["job_id"] = r.job_id;
  out["duration"] = number(r.duration);
  out["usage"] = r.usage ? write(*r.usage) : Json();
  out["result"] = write(r.result);
  out["studio_link"] = text(r.studio_link);
  return out;
}

Json write_wire(const WireExtractResponse& r) {
  Json out = Json::object();
  out["response_type"] = text(r.response_type);
  out["job_id"] = text(r.job_id);
  out["usage"] = r.usage ? write(*r.usage) : Json();
  out["studio_link"] = text(r.studio_link);
  out["confidence"] = text(r.confidence);
  out["confidence_reason"] = text(r.confidence_reason);
  // The extract result is copied as read, and is null when the reply had none.
  out["result"] = r.result;
  return out;
}

}  // namespace vantorel::reducto
