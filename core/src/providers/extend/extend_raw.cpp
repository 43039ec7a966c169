// Parse and extraction runs written back as the `raw` of a result: every
// field under its key, absent optionals as null, float fields as floats.
#include "providers/extend/extend.hpp"

namespace vantorel {

namespace {

// Writes a present optional through the given writer and an absent one as JSON null, so every key
// appears in the output even when the service left it out.
template <class T, class F>
Json opt(const std::optional<T>& value, F write) {
  return value ? write(*value) : Json();
}
// One-argument forms for leaf values. Strings, doubles and booleans become their JSON value, and a
// stored Json is returned as it is.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<Json>& v) { return v ? *v : Json(); }

// Writes each element through the writer in order; an empty vector gives [] rather than null.
template <class T, class F>
Json list(const std::vector<T>& items, F write) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(write(item));
  return out;
}

// Keys use the same camelCase names the record declarations read, so a raw value mirrors the shape
// of the service's reply.
Json write_block(const extend::WireBlock& b) {
  return Json{
      {"type", b.type},
      {"content", b.content},
      {"metadata", opt(b.metadata,
                       [](const extend::BlockMeta& m) {
                         return Json{{"page", opt(m.page,
                                                  [](const extend::BlockPage& p) {
                                                    return Json{{"number", p.number},
                                                                {"width", opt(p.width)},
                                                                {"height", opt(p.height)}};
                                                  })},
                                     {"avgOcrConfidence", opt(m.avg_ocr_confidence)}};
                       })},
      {"boundingBox", opt(b.bounding_box, [](const extend::WireBBox& x) {
         return Json{{"left", x.left}, {"top", x.top}, {"right", x.right}, {"bottom", x.bottom}};
       })}};
}

// A chunk's blocks are always written as an array, even when it has none.
Json write_chunk(const extend::Chunk& c) {
  return Json{{"type", c.type},
              {"content", c.content},
              {"metadata", opt(c.metadata,
                               [](const extend::ChunkMeta& m) {
                                 return Json{{"pageRange",
                                              opt(m.page_range, [](const extend::PageRange& r) {
                                                return Json{{"start", r.start}, {"end", r.end}};
                                              })}};
                               })},
              {"blocks", list(c.blocks, write_block)}};
}

Json write_output(const extend::Output& o) {
  return Json{
      {"chunks", list(o.chunks, write_chunk)},
      {"metadata", opt(o.metadata, [](const extend::OutputMetadata& m) {
         // Page entries keep the originalPageWidth and originalPageHeight keys of the reply, each
         // null when absent.
         return Json{{"pages", opt(m.pages, [](const std::vector<extend::PageMeta>& pages) {
                        return list(pages, [](const extend::PageMeta& p) {
                          return Json{{"number", p.number},
                                      {"originalPageWidth", opt(p.original_page_width)},
                                      {"originalPageHeight", opt(p.original_page_height)}};
                        });
                      })}};
       })}};
}

Json write_citation(const extend::WireCitation& c) {
  return Json{{"page", opt(c.page,
                           [](const extend::CitationPage& p) {
                             return Json{{"number", p.number},
                                         {"width", opt(p.width)},
                                         {"height", opt(p.height)}};
                           })},
              {"referenceText", opt(c.reference_text)},
              {"polygon", list(c.polygon, [](const extend::Point& p) {
                 return Json{{"x", p.x}, {"y", p.y}};
               })}};
}

// The field metadata map becomes a JSON object keyed by the service's field path. The review agent
// score is written here alongside both confidences.
Json write_extract_output(const extend::ExtractOutput& o) {
  Json metadata = Json::object();
  for (const auto& [name, m] : o.metadata)
    metadata[name] = Json{{"ocrConfidence", opt(m.ocr_confidence)},
                          {"logprobsConfidence", opt(m.logprobs_confidence)},
                          {"reviewAgentScore", opt(m.review_agent_score)},
                          {"citations", list(m.citations, write_citation)}};
  // value is copied as it is, so it is null when the reply had none.
  return Json{{"value", o.value}, {"metadata", std::move(metadata)}};
}

Json write_extract_usage(const extend::ExtractUsage& u) {
  return Json{
      {"credits", opt(u.credits)},
      {"totalCredits", opt(u.total_credits)},
      {"breakdown", list(u.breakdown, [](const extend::UsageEntry& e) {
         return Json{{"object", opt(e.object)},
                     {"credits", opt(e.credits)},
                     {"charges", list(e.charges, [](const extend::UsageCharge& c) {
                        return Json{{"product", opt(c.product)},
                                    {"unit", opt(c.unit)},
                                    {"quantity", opt(c.quantity)},
                                    {"credits", opt(c.credits)}};
                      })}};
       })}};
}

}  // namespace

// Every ParseRun member appears under its wire key, and outputUrl, file and config are copied as
// stored.
Json extend_parse_run_to_value(const extend::ParseRun& run) {
  return Json{
      {"id", run.id},
      {"status", run.status},
      {"failureReason", opt(run.failure_reason)},
      {"failureMessage", opt(run.failure_message)},
      {"output", opt(run.output, write_output)},
      {"outputUrl", opt(run.output_url)},
      {"metrics", opt(run.metrics,
                      [](const extend::Metrics& m) {
                        // Page count and processing time stay the raw doubles read from the reply.
                        // The rounding and the finite check used in the parse conversion are not
                        // applied here.
                        return Json{{"pageCount", opt(m.page_count)},
                                    {"processingTimeMs", opt(m.processing_time_ms)}};
                      })},
      {"usage", opt(run.usage,
                    [](const extend::RunUsage& u) { return Json{{"credits", opt(u.credits)}}; })},
      {"file", opt(run.file)},
      {"config", opt(run.config)}};
}

// Every ExtractRun member appears. reviewed is written as null, false or true as received, unlike
// the response metadata, which records only true.
Json extend_extract_run_to_value(const extend::ExtractRun& run) {
  return Json{{"id", run.id},
              {"status", run.status},
              {"failureReason", opt(run.failure_reason)},
              {"failureMessage", opt(run.failure_message)},
              {"output", opt(run.output, write_extract_output)},
              {"usage", opt(run.usage, write_extract_usage)},
              {"file", opt(run.file)},
              {"parseRunId", opt(run.parse_run_id)},
              {"dashboardUrl", opt(run.dashboard_url)},
              {"reviewed", opt(run.reviewed)}};
}

}  // namespace vantorel
