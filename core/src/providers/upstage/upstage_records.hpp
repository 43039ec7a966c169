// The records of the Upstage Document Parse replies, declared once for the
// strict reader and for the written form that becomes a result's `raw`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace vantorel::upstage {

// Reply of POST {base}/v1/document-digitization/async.
struct AsyncSubmit {
  // In this record and the ones below, each std::optional member is bound with wire::optional and
  // each plain member with wire::defaulted, and Point alone uses wire::required; keep that pairing
  // when adding a member. Both keys here are optional, so a submit reply with either name for the
  // request, or neither, still reads.
  std::optional<std::string> request_id;
  std::optional<std::string> id;  // older replies name the request so

  // Lists every member with its JSON key, in member order, and the first argument names the
  // record. Unlike Content, Element, UsageWire and DigitizationResult, none of the three
  // async-reply records marks a member omit_when_absent.
  static constexpr auto wire_record() {
    using W = AsyncSubmit;
    return wire::record("AsyncSubmit", wire::optional<&W::request_id>("request_id"),
                        wire::optional<&W::id>("id"));
  }
};

// One part of a completed asynchronous result.
struct Batch {
  std::uint32_t id = 0;
  std::string status;
  std::optional<std::string> download_url;
  std::optional<std::string> failure_message;
  // Initialised to 1 while id starts at 0; these initialisers are what a Batch holds until the
  // reader sets the member.
  std::uint32_t start_page = 1;

  static constexpr auto wire_record() {
    using W = Batch;
    return wire::record("Batch", wire::defaulted<&W::id>("id"),
                        wire::defaulted<&W::status>("status"),
                        wire::optional<&W::download_url>("download_url"),
                        wire::optional<&W::failure_message>("failure_message"),
                        wire::defaulted<&W::start_page>("start_page"));
  }
};

// Reply of GET {base}/v1/document-digitization/requests/{id}.
struct AsyncStatus {
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> failure_message;
  std::optional<std::uint32_t> total_pages;
  std::vector<Batch> batches;

  static constexpr auto wire_record() {
    using W = AsyncStatus;
    return wire::record("AsyncStatus", wire::defaulted<&W::status>("status"),
                        wire::optional<&W::model>("model"),
                        wire::optional<&W::failure_message>("failure_message"),
                        wire::optional<&W::total_pages>("total_pages"),
                        wire::defaulted<&W::batches>("batches"));
  }
};

// The raw value keeps only the content forms that were present.
struct Content {
  std::optional<std::string> html;
  std::optional<std::string> markdown;
  std::optional<std::string> text;

  static constexpr auto wire_record() {
    using W = Content;
    // Each form is written only when present, so a reply with markdown alone writes back as a
    // content object holding markdown alone.
    return wire::record("Content", wire::optional<&W::html>("html").omit_when_absent(),
                        wire::optional<&W::markdown>("markdown").omit_when_absent(),
                        wire::optional<&W::text>("text").omit_when_absent());
  }
};

// Coordinates are fractions of the page's width and height.
struct Point {
  double x = 0;
  double y = 0;

  static constexpr auto wire_record() {
    // The only record here bound with wire::required.
    return wire::record("Point", wire::required<&Point::x>("x"), wire::required<&Point::y>("y"));
  }
};

struct Element {
  std::optional<std::int64_t> id;
  std::string category;
  std::optional<std::string> sub_category;
  std::optional<std::uint32_t> page;
  // Unlike DigitizationResult::content, this member is not optional: every Element holds a
  // Content, and the optional members of that Content record which forms are missing.
  Content content;
  std::vector<Point> coordinates;

  static constexpr auto wire_record() {
    using W = Element;
    // id, sub_category and page drop out of the written form when absent; category, content and
    // coordinates are not marked omit_when_absent.
    return wire::record("Element", wire::optional<&W::id>("id").omit_when_absent(),
                        wire::defaulted<&W::category>("category"),
                        wire::optional<&W::sub_category>("sub_category").omit_when_absent(),
                        wire::optional<&W::page>("page").omit_when_absent(),
                        wire::defaulted<&W::content>("content"),
                        wire::defaulted<&W::coordinates>("coordinates"));
  }
};

struct UsageWire {
  std::uint32_t pages = 0;
  // The std::optional around each vector keeps a missing list apart from an empty one, and
  // omit_when_absent below drops only the missing one from the written form.
  std::optional<std::vector<std::uint32_t>> standard;
  std::optional<std::vector<std::uint32_t>> enhanced;

  static constexpr auto wire_record() {
    using W = UsageWire;
    return wire::record("UsageWire", wire::defaulted<&W::pages>("pages"),
                        wire::optional<&W::standard>("standard").omit_when_absent(),
                        wire::optional<&W::enhanced>("enhanced").omit_when_absent());
  }
};

// The reply of a synchronous parse and of each batch download; written back
// (wire::write_record) it is the result's raw value.
struct DigitizationResult {
  std::optional<std::string> api;
  // Named in camelCase to match its JSON key, which the written raw value keeps as sent.
  std::optional<std::string> apiVersion;
  std::optional<std::string> model;
  std::optional<Content> content;
  std::vector<Element> elements;
  std::optional<UsageWire> usage;

  static constexpr auto wire_record() {
    using W = DigitizationResult;
    // Every optional member is marked omit_when_absent, so the written raw value holds only keys
    // that were present; elements carries no such mark.
    return wire::record("DigitizationResult", wire::optional<&W::api>("api").omit_when_absent(),
                        wire::optional<&W::apiVersion>("apiVersion").omit_when_absent(),
                        wire::optional<&W::model>("model").omit_when_absent(),
                        wire::optional<&W::content>("content").omit_when_absent(),
                        wire::defaulted<&W::elements>("elements"),
                        wire::optional<&W::usage>("usage").omit_when_absent());
  }
};

}  // namespace vantorel::upstage
