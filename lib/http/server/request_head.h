// Request head: the request line and header fields of one HTTP/1.x request, parsed.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/http/request.h"

namespace http {

// Why a request could not be read; each has its own raw answer (see raw_answer()).
enum class ReadError {
  none,
  bad_request,                    // any malformed input without a named cause
  missing_host,                   // HTTP/1.1 without Host
  too_many_hosts,                 // more than one Host field
  malformed_host,                 // a Host value with a byte no host can hold
  invalid_header_name,            // a field name that is not a token
  invalid_header_value,           // a field value with a control byte
  unsupported_version,            // a major version other than 1
  unsupported_transfer_encoding,  // Transfer-Encoding other than a single "chunked"
  header_too_large,               // the head exceeds the header limit
};

// How the body of a request is delimited.
enum class BodyFraming { none, length, chunked };

// What the head says beyond the Request fields.
struct HeadInfo {
  ReadError error = ReadError::none;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;
  bool close = false;              // the connection ends after this request
  bool http10_keep_alive = false;  // an HTTP/1.0 request that asked to keep the connection
  bool expect_continue = false;    // "Expect: 100-continue"
};

// Parses `head`, the whole head up to and including its empty line (lines end in CRLF
// or LF), into `request`, whose fields are replaced, all but remote_addr. On failure
// the returned error is not none and `request` holds no meaning. The checks come in
// this order: request line, target, field syntax, transfer coding and length, protocol
// version, Host, field names and values.
HeadInfo parse_request_head(std::string_view head, Request& request);

}  // namespace http
