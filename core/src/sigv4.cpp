/*
 * Computes AWS Signature Version 4 header signatures on top of libcrypto's SHA-256. sha256 feeds
 * hmac_sha256, and hex_lower writes both digests and the final signature as text.
 * sigv4_sign_request adds x-amz-date, the optional payload hash and the optional session token to
 * the caller's headers, then sorts them and builds the canonical request and the string to sign
 * from them. It derives the signing key by chained HMACs and returns the signature with the
 * headers the caller must attach.
 */
#include "sigv4.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "strings.hpp"

namespace vantorel {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int size = 0;
  // A libcrypto failure leaves zeros: the service then refuses the
  // signature, which reaches the caller as an authentication error.
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

// Keys longer than the 64-byte block are hashed to 32 bytes first; either way the rest of the
// block stays zero-padded, as RFC 2104 requires.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> block{};
  if (key.size() > kBlock) {
    Sha256Digest k = sha256(key);
    std::copy(k.begin(), k.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  // The inner pass hashes (block XOR 0x36) followed by the message; the outer pass hashes (block
  // XOR 0x5c) followed by the 32-byte inner digest.
  std::string inner(kBlock + message.size(), '\0');
  for (size_t i = 0; i < kBlock; ++i) inner[i] = static_cast<char>(block[i] ^ 0x36);
  std::copy(message.begin(), message.end(), inner.begin() + kBlock);
  Sha256Digest inner_digest = sha256(inner);
  std::string outer(kBlock + inner_digest.size(), '\0');
  for (size_t i = 0; i < kBlock; ++i) outer[i] = static_cast<char>(block[i] ^ 0x5c);
  std::copy(inner_digest.begin(), inner_digest.end(), outer.begin() + kBlock);
  return sha256(outer);
}

// Two hex digits per byte: byte 0xAB becomes "ab", so a 32-byte digest gives 64 characters.
std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace {

std::string_view as_text(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// gmtime_r keeps the result in UTC whatever the local zone. strftime returns 0 when the text does
// not fit 32 bytes, which would give an empty string; both formats used here are at most 16
// characters.
std::string format_utc(std::chrono::sys_seconds time, const char* format) {
  std::time_t t = static_cast<std::time_t>(time.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Only spaces and tabs are trimmed, not other white space.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sigv4_timestamp(std::chrono::sys_seconds time) {
  return format_utc(time, "%Y%m%dT%H%M%SZ");
}

SigV4Signature sigv4_sign_request(const SigV4Request& request,
                                  const SigV4Credentials& credentials) {
  const std::string amz_date = sigv4_timestamp(request.time);
  const std::string date = format_utc(request.time, "%Y%m%d");

  std::vector<HttpHeader> signed_set;
  signed_set.reserve(request.headers.size() + 3);
  for (const auto& h : request.headers)
    signed_set.push_back({ascii_lower(h.name), std::string(trim_blanks(h.value))});
  signed_set.push_back({"x-amz-date", amz_date});
  if (request.sign_payload_hash)
    signed_set.push_back({"x-amz-content-sha256", std::string(request.payload_hash)});
  if (credentials.session_token)
    signed_set.push_back(
        {"x-amz-security-token", std::string(trim_blanks(*credentials.session_token))});
  // The sort is by byte order of the lower-cased names. Stable sorting keeps the input order among
  // equal names.
  std::stable_sort(signed_set.begin(), signed_set.end(),
                   [](const HttpHeader& a, const HttpHeader& b) { return a.name < b.name; });

  // Each header adds "name:value\n" to the canonical block, while the names are joined by ';', for
  // example "host;x-amz-date".
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& h : signed_set) {
    canonical_headers += h.name;
    canonical_headers += ':';
    canonical_headers += h.value;
    canonical_headers += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += h.name;
  }

  SigV4Signature out;
  out.canonical_request.reserve(256 + canonical_headers.size());
  out.canonical_request.append(request.method).append("\n");
  out.canonical_request.append(request.path).append("\n");
  out.canonical_request.append(request.query).append("\n");
  // canonical_headers already ends in '\n', so this append leaves the empty line that separates
  // the header block from the signed-header list.
  out.canonical_request.append(canonical_headers).append("\n");
  out.canonical_request.append(signed_headers).append("\n");
  out.canonical_request.append(request.payload_hash);

  // For example "20260114/eu-west-1/s3/aws4_request"; the same scope appears in the string to sign
  // and in the Credential field.
  const std::string scope = date + "/" + std::string(request.region) + "/" +
                            std::string(request.service) + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                       hex_lower(sha256(out.canonical_request));

  // Each HMAC's digest is the key for the next step, and the secret enters only here, behind the
  // "AWS4" prefix: date, then region, then service, then "aws4_request".
  Sha256Digest k = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  k = hmac_sha256(as_text(k), request.region);
  k = hmac_sha256(as_text(k), request.service);
  k = hmac_sha256(as_text(k), "aws4_request");
  out.signature = hex_lower(hmac_sha256(as_text(k), out.string_to_sign));

  out.headers.push_back({"x-amz-date", amz_date});
  if (request.sign_payload_hash)
    out.headers.push_back({"x-amz-content-sha256", std::string(request.payload_hash)});
  out.headers.push_back({"authorization", "AWS4-HMAC-SHA256 Credential=" +
                                              credentials.access_key_id + "/" + scope +
                                              ", SignedHeaders=" + signed_headers +
                                              ", Signature=" + out.signature});
  if (credentials.session_token)
    out.headers.push_back({"x-amz-security-token", *credentials.session_token});
  return out;
}

}  // namespace vantorel
