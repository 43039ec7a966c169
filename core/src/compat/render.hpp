// Rendering unified results again, either in their own shape or in the
// native JSON shape of one of three outside services. Pure: no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "records.hpp"

namespace vantorel {

enum class OutputFormat : std::uint8_t { vantorel, reducto, extend, llamaparse };

inline constexpr OutputFormat kAllOutputFormats[] = {
    OutputFormat::vantorel, OutputFormat::reducto, OutputFormat::extend,
    OutputFormat::llamaparse};

// "vantorel", "reducto", "extend", "llamaparse".
std::string_view output_format_name(OutputFormat format);

// The canonical names in format order: the one list quoted to callers.
std::vector<std::string_view> output_formats();

// Trimmed, ASCII-lower-cased, "-" read as "_"; accepts the canonical names
// and a few aliases ("unified", "native", "llama_index" ...). Anything else
// is an input error naming the normalised text.
Result<OutputFormat> parse_output_format(std::string_view text);

// The response in the chosen shape; objects come out with sorted keys. The
// only failure is a generic value (data, metadata, raw) the shape copies
// that is nested deeper than kMaxJsonDepth: copying it would recurse that
// deep, so it is refused before anything is built.
Result<Json> render_parse(const ParseResponse& response, OutputFormat format);
Result<Json> render_extract(const ExtractResponse& response, OutputFormat format);

// Members of the unified shapes, each set on `object` (an object).
// An absent box is written as null.
void write_bbox_entry(Json& object, const std::optional<BBox>& bbox);
void write_metadata_entry(Json& object, const JsonMap& metadata);
void write_usage_entry(Json& object, const Usage& usage);
void write_latency_entry(Json& object, std::uint64_t latency_ms);

}  // namespace vantorel
