#pragma once
// How a request says where its body ends, checked before anything of it is answered. A body is
// framed one way only: by Content-Length, or by exactly one Transfer-Encoding, "chunked", with no
// Content-Length beside it (RFC 9112 section 6). Every other form (an unknown or stacked coding,
// both fields, a coding in an HTTP/1.0 request) may be read one way here and another way by a
// proxy in front, and what one side takes for a body the other runs as a second request: such a
// request is refused (400) and its connection closed, so nothing after it on the connection is
// read.
#include <cstddef>
#include <span>
#include <string_view>

namespace zel::server {

// Whether a request of HTTP version `version` (major * 10 + minor: 11 for HTTP/1.1) whose header
// holds these Transfer-Encoding values (one per field, in order) and `contentLengths`
// Content-Length fields frames its body in the one accepted way.
bool framingAccepted(unsigned version, std::span<const std::string_view> transferEncodings,
                     std::size_t contentLengths);

// Whether the trailer of a chunked body may carry the field `name`. Trailer fields are never
// merged into the request's header (nothing reads them); one that would authenticate the
// request refuses it, as a front end that checks the header never sees it.
bool trailerFieldAccepted(std::string_view name);

}  // namespace zel::server
