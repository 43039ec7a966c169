// The strict typed-record reader over the reply records of the built
// providers. The first byte picks the record; the rest is the reply text. A
// record that reads is written back and read again from its own writing.
#include <cstdint>
#include <string>
#include <tuple>

#include "fuzz_input.hpp"
#include "json.hpp"
#include "providers/azure/azure_records.hpp"
#include "providers/datalab/datalab.hpp"
#include "providers/extend/extend_records.hpp"
#include "providers/gemini/gemini_records.hpp"
#include "providers/google_documentai/google_documentai_records.hpp"
#include "providers/landingai/landingai_records.hpp"
#include "providers/llamaparse/llamaparse_records.hpp"
#include "providers/mathpix/mathpix_records.hpp"
#include "providers/mistral/mistral_records.hpp"
#include "providers/reducto/reducto_records.hpp"
#include "providers/textract/textract_records.hpp"
#include "providers/unstructured/unstructured.hpp"
#include "providers/upstage/upstage_records.hpp"
#include "providers/zorvane/zorvane_records.hpp"
#include "vlm.hpp"
#include "wire.hpp"

namespace {

using namespace vantorel;

using Records = std::tuple<
    reducto::UploadResponse, reducto::AsyncParseResponse, reducto::JobResponse,
    reducto::WireBlock, reducto::Chunk, reducto::FullResult, reducto::ParseResult,
    reducto::WireParseResponse, reducto::WireExtractResponse,
    llamaparse::ParsingJob, llamaparse::WirePage, llamaparse::JsonResult,
    llamaparse::UploadedFile, llamaparse::ExtractJob, llamaparse::WireCitation,
    mathpix::TextResult, mathpix::PdfStatus, mathpix::LinesJson,
    mistral::UploadedFile, mistral::SignedUrl, mistral::OcrWire,
    textract::WireBlock, textract::WireResponse, textract::StartResponse,
    textract::GetResponse,
    google_documentai::StatusWire, google_documentai::WirePage,
    google_documentai::Entity, google_documentai::LayoutBlock,
    google_documentai::DocumentLayout, google_documentai::WireDocument,
    google_documentai::ProcessResponse,
    zorvane::WireError, zorvane::WireElement, zorvane::WirePage, zorvane::ParseRecord,
    zorvane::UploadWire,
    extend::UploadResponse, extend::WireBlock, extend::Chunk, extend::ParseRun,
    extend::ExtractRun,
    azure::WireTable, azure::WireField, azure::AnalyzeResult, azure::AnalyzeOperation,
    gemini::GenerateContentResponse, gemini::FileEnvelope,
    upstage::AsyncStatus, upstage::Element, upstage::DigitizationResult,
    landingai::Groundings, landingai::ParseWire, landingai::ExtractWire,
    unstructured::Element, datalab::InitialResponse, datalab::JsonBlock, datalab::ConvertResult,
    PagesPayload>;

// Reads the text as record type T. A refusal must carry a non-empty message. A record that reads
// is written to Json and rendered as text, and that text must come back through the generic JSON
// reader.
template <class T>
void exercise(std::string_view text) {
  auto record = wire::read_record<T>(text);
  if (!record) {
    // An empty message would leave a refused reply with nothing to report.
    FUZZ_CHECK(!record.error().empty());
    return;
  }
  // What the writer gives is well-formed JSON the generic reader takes back.
  Json written = wire::write_record(*record);
  std::string again = to_json_text(written);
  auto value = wire::read_json_value(again);
  // The two typed re-reads that follow, from the rendered text and from the Json value, are run
  // only to exercise the reader on its own writing. Their results are discarded.
  FUZZ_CHECK(value.has_value());
  (void)wire::read_record<T>(again);
  (void)wire::read_record<T>(written);
}

template <std::size_t... I>
void dispatch(std::size_t index, std::string_view text, std::index_sequence<I...>) {
  ((index == I ? exercise<std::tuple_element_t<I, Records>>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector, text] = fuzz::take_selector(fuzz::as_text(data, size));
  // n is the number of record types in Records, and selector % n maps every selector value to one
  // of them. For example, selector 0 picks reducto::UploadResponse, the first entry.
  constexpr std::size_t n = std::tuple_size_v<Records>;
  dispatch(selector % n, text, std::make_index_sequence<n>{});
  return 0;
}
