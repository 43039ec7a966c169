// What the parameters of a URL say of their values. A URL may carry a
// credential in any parameter a store or a service chooses to name, so
// none is guessed to be one: the names below are those known to carry
// none, and every other value past a URL's path is treated as the caller's.
#pragma once

#include <string_view>

namespace vantorel {

// True for a query or fragment parameter whose value is known to carry no
// credential, under no real service or store: paging, language, format and
// version, download flags, project, region, model, job, request and trace
// ids, statuses and OAuth's error reply (never its state or code),
// analytics tags (utm_*), and the signing metadata of presigned URLs
// (algorithm, date, expiry, signed headers; a shared-access signature's
// version, services, resource types, permissions, resource, expiry and
// protocol), never their signature, credential, token or key id. Any case,
// "-" and "_" alike.
bool harmless_parameter(std::string_view name);

// True when a parameter's name says its value is a credential: one of its
// words ("-", "_", "." and camelCase parting them; any case) is token, sig,
// signature, secret, pass, password, pwd, auth, key, code, session,
// credential or jwt, or a compound of one written as one word ("passwd",
// "apikey", "sessionid", "accesstoken"). "keyword" and "max_tokens" are
// not.
bool names_credential(std::string_view name);

}  // namespace vantorel
