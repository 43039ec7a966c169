#include "url_params.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "strings.hpp"

namespace vantorel {

namespace {

// Longer names are never listed.
constexpr size_t kLongestListed = 32;

}  // namespace

bool harmless_parameter(std::string_view name) {
  // Sorted, in lower case with "_" for "-".
  static constexpr std::string_view kHarmless[] = {
      "alt", "api_version", "apiversion", "attachment", "count", "dl", "download", "dpi",
      "error", "error_description", "error_uri", "expires", "export", "fmt", "format", "hl",
      "inline", "job_id", "jobid", "lang", "language", "limit", "locale", "model", "offset",
      "order", "output", "output_format", "page", "page_size", "pages", "pagesize", "per_page",
      "project", "q_header_list", "q_key_time", "q_sign_algorithm", "q_sign_time",
      "q_url_param_list", "raw", "region", "request_id", "requestid", "response_cache_control",
      "response_content_disposition", "response_content_encoding", "response_content_language",
      "response_content_type", "response_expires", "rscc", "rscd", "rsce", "rscl", "rsct", "se",
      "sort", "sp", "span_id", "spr", "sr", "srt", "ss", "status", "sv", "trace_id", "upload_type", "uploadtype", "utm_campaign",
      "utm_content", "utm_medium", "utm_source", "utm_term", "v", "version", "x_amz_algorithm",
      "x_amz_date", "x_amz_expires", "x_amz_signedheaders", "x_goog_algorithm", "x_goog_date",
      "x_goog_expires", "x_goog_signedheaders", "x_id", "x_oss_date", "x_oss_expires",
      "x_oss_signature_version"};
  static_assert(std::ranges::is_sorted(kHarmless));
  // Every parameter of a text is looked up: most are turned away by their
  // first letter and length alone.
  static constexpr auto kLengths = [] {
    std::array<std::uint64_t, 128> lengths{};
    for (std::string_view n : kHarmless)
      lengths[static_cast<unsigned char>(n[0])] |= std::uint64_t{1} << n.size();
    return lengths;
  }();
  if (name.empty() || name.size() > kLongestListed) return false;
  const auto first = static_cast<unsigned char>(ascii_lower(name[0]));
  if (first >= 128 || (kLengths[first] >> name.size() & 1) == 0) return false;
  char buffer[kLongestListed];
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    buffer[i] = c == '-' ? '_' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::ranges::binary_search(kHarmless, std::string_view(buffer, name.size()));
}

bool names_credential(std::string_view name) {
  // The words, and the compounds of one with an affix that names are
  // written as one word ("passwd", "apikey"). A word that merely begins or
  // ends with one is ordinary: "keyword", "author", "codec", "max_tokens".
  static constexpr std::string_view kWords[] = {
      "token", "sig", "signature", "secret", "pass", "password", "pwd",
      "auth", "key", "code", "session", "credential", "jwt",
      // Compounds.
      "accesskey", "accesskeyid", "accesstoken", "apikey", "apitoken", "authcode", "authkey",
      "authtoken", "authorization", "clientsecret", "idtoken", "passcode", "passphrase",
      "passwd", "privatekey", "refreshtoken", "secretkey", "securitytoken", "sessionid",
      "sessionkey", "sessiontoken", "signingkey", "subscriptionkey"};
  constexpr size_t kLongest = 15;
  static_assert(std::ranges::all_of(kWords, [](std::string_view w) { return w.size() <= kLongest; }));
  auto listed = [&](std::string_view word) {
    if (word.empty() || word.size() > kLongest) return false;
    char buffer[kLongest];
    for (size_t i = 0; i < word.size(); ++i) buffer[i] = ascii_lower(word[i]);
    return std::ranges::find(kWords, std::string_view(buffer, word.size())) != std::end(kWords);
  };
  // A word ends before "-", "_" or "." and before an upper-case letter that
  // follows a lower-case one or starts a capitalised word ("accessToken",
  // "XAmzToken").
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); };
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    const bool end = i == name.size();
    const bool separator = !end && (name[i] == '-' || name[i] == '_' || name[i] == '.');
    const bool turn = !end && i > start && upper(name[i]) &&
                      (lower(name[i - 1]) ||
                       (upper(name[i - 1]) && i + 1 < name.size() && lower(name[i + 1])));
    if (end || separator || turn) {
      if (listed(name.substr(start, i - start))) return true;
      start = separator ? i + 1 : i;
    }
  }
  return false;
}

}  // namespace vantorel
