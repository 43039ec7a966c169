// MIME sniffing of document bytes and the other readers of a document's own
// values: its file name, base64 text and a URL named as input. The first
// byte picks the reader.
#include <cstdint>
#include <string>

#include "document.hpp"
#include "fuzz_input.hpp"
#include "records.hpp"
#include "strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto [selector, text] = fuzz::take_selector(fuzz::as_text(data, size));
  switch (selector % 4) {
    case 0: {
      auto [fallback, bytes] = fuzz::split_pair(text);
      FUZZ_CHECK(!sniff_content_type(bytes, fallback).empty());
      break;
    }
    case 1: {
      DocumentInput input = BytesInput{make_bytes(""), std::string(text)};
      (void)document_file_name(input);
      (void)mime_from_file_name(input);
      input = PathInput{std::string(text)};
      (void)document_file_name(input);
      (void)mime_from_file_name(input);
      break;
    }
    case 2: {
      // Decoding what was encoded gives the bytes back.
      auto back = decode_base64(base64_encode(text));
      FUZZ_CHECK(back && *back == text);
      (void)decode_base64(text);
      break;
    }
    default: {
      (void)parse_url_scheme(text);
      (void)parse_url_parts(text);
      // What messages quote of a URL never grows with it: at most 200
      // characters and "…", valid UTF-8, no query.
      auto chars = [](const std::string& s) {
        size_t n = 0;
        for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return n;
      };
      std::string shown = url_for_message(text);
      FUZZ_CHECK(is_valid_utf8(shown) && chars(shown) <= kQuotedChars + 1);
      FUZZ_CHECK(shown.find('?') == std::string::npos);
      FUZZ_CHECK(chars(scheme_refusal_text(text)) <= kQuotedChars + 64);
      auto loaded = load_bytes_blocking(UrlInput{std::string(text)});
      FUZZ_CHECK(loaded || chars(loaded.error().message) <= 2 * kQuotedChars + 200);
      break;
    }
  }
  return 0;
}
