// The records of the Gemini API's replies (generateContent and the Files
// API), declared once for the strict reader. Members a record does not name
// are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace vantorel::gemini {

struct Part {
  std::optional<std::string> text;
  std::optional<bool> thought;  // true: the model's reasoning, never the answer

  static constexpr auto wire_record() {
    return wire::record("Part", wire::optional<&Part::text>("text"),
                        wire::optional<&Part::thought>("thought"));
  }
};

struct Content {
  std::vector<Part> parts;

  static constexpr auto wire_record() {
    return wire::record("Content", wire::defaulted<&Content::parts>("parts"));
  }
};

struct Candidate {
  std::optional<Content> content;
  std::optional<std::string> finish_reason;

  static constexpr auto wire_record() {
    return wire::record("Candidate", wire::optional<&Candidate::content>("content"),
                        wire::optional<&Candidate::finish_reason>("finishReason"));
  }
};

struct UsageMetadata {
  std::uint32_t prompt_token_count = 0;
  std::uint32_t candidates_token_count = 0;
  std::uint32_t thoughts_token_count = 0;
  std::uint32_t cached_content_token_count = 0;
  std::uint32_t total_token_count = 0;

  static constexpr auto wire_record() {
    using W = UsageMetadata;
    return wire::record("UsageMetadata",
                        wire::defaulted<&W::prompt_token_count>("promptTokenCount"),
                        wire::defaulted<&W::candidates_token_count>("candidatesTokenCount"),
                        wire::defaulted<&W::thoughts_token_count>("thoughtsTokenCount"),
                        wire::defaulted<&W::cached_content_token_count>("cachedContentTokenCount"),
                        wire::defaulted<&W::total_token_count>("totalTokenCount"));
  }
};

struct PromptFeedback {
  std::optional<std::string> block_reason;

  static constexpr auto wire_record() {
    return wire::record("PromptFeedback",
                        wire::optional<&PromptFeedback::block_reason>("blockReason"));
  }
};

// Reply of POST {base}/v1beta/models/{model}:generateContent. No member is
// required: judging an empty reply is left to the answer checks.
struct GenerateContentResponse {
  std::vector<Candidate> candidates;
  std::optional<UsageMetadata> usage_metadata;
  std::optional<std::string> model_version;
  std::optional<std::string> response_id;
  std::optional<PromptFeedback> prompt_feedback;

  static constexpr auto wire_record() {
    using W = GenerateContentResponse;
    return wire::record("GenerateContentResponse",
                        wire::defaulted<&W::candidates>("candidates"),
                        wire::optional<&W::usage_metadata>("usageMetadata"),
                        wire::optional<&W::model_version>("modelVersion"),
                        wire::optional<&W::response_id>("responseId"),
                        wire::optional<&W::prompt_feedback>("promptFeedback"));
  }
};

struct FileError {
  std::string message;  // any value but a string (null too) fails

  static constexpr auto wire_record() {
    return wire::record("FileError", wire::defaulted<&FileError::message>("message"));
  }
};

// A file as the Files API describes it; the reply of the state GET.
struct FileInfo {
  std::optional<std::string> name;   // "files/{id}", relative to the API version
  std::optional<std::string> state;  // "ACTIVE" ready, "FAILED", else processing
  std::optional<std::string> uri;    // how generateContent cites the file
  std::optional<FileError> error;

  static constexpr auto wire_record() {
    return wire::record("FileInfo", wire::optional<&FileInfo::name>("name"),
                        wire::optional<&FileInfo::state>("state"),
                        wire::optional<&FileInfo::uri>("uri"),
                        wire::optional<&FileInfo::error>("error"));
  }
};

// Reply of the upload-and-finalize request.
struct FileEnvelope {
  FileInfo file;

  static constexpr auto wire_record() {
    return wire::record("FileEnvelope", wire::required<&FileEnvelope::file>("file"));
  }
};

}  // namespace vantorel::gemini
