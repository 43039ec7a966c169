// AWS Signature Version 4 in its header form, for any service that uses it:
// SHA-256 from libcrypto, HMAC-SHA256 and hex written here on top.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"

namespace vantorel {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// RFC 2104 over SHA-256 (64-byte blocks; a longer key is hashed first).
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);
inline std::string hex_lower(const Sha256Digest& d) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

struct SigV4Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // signed and sent when present
};

struct SigV4Request {
  std::string_view method;
  std::string_view path;   // already percent-encoded; used as it stands
  std::string_view query;  // canonical query text; used as it stands, "" for none
  // The headers to sign, "host" included; names in any case, values trimmed
  // at both ends when signed. Each name once.
  std::vector<HttpHeader> headers;
  std::string_view payload_hash;    // lower-case hex SHA-256 of the body
  bool sign_payload_hash = false;   // also send and sign x-amz-content-sha256
  std::string_view service;
  std::string_view region;
  std::chrono::sys_seconds time;
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  // To add to the request, in this order: x-amz-date, x-amz-content-sha256
  // (when signed), authorization, x-amz-security-token (with a session
  // token).
  std::vector<HttpHeader> headers;
};

// Signs with the time given; the signer adds x-amz-date, the payload hash
// header and the session token to the signed headers itself. It cannot fail.
SigV4Signature sigv4_sign_request(const SigV4Request& request, const SigV4Credentials& credentials);

// "20260114T081530Z"
std::string sigv4_timestamp(std::chrono::sys_seconds time);

}  // namespace vantorel
