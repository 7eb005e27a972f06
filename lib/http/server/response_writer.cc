#include "lib/http/server/response_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "lib/base/ascii.h"
#include "lib/http/http_date.h"

namespace http {
namespace {

bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Writes `value` without its outer blanks from `p`; returns the end.
char* put_field_value(char* p, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  for (char c : value) *p++ = c == '\r' || c == '\n' ? ' ' : c;  // no header may start inside a value
  return p;
}

using base::iequals;

constexpr std::string_view error_headers = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string named_answer(int status, std::string_view cause) {
  std::string reason(status_text(status));
  std::string code = std::to_string(status);
  std::string out = "HTTP/1.1 " + code + " " + reason + ": " + std::string(cause);
  out += error_headers;
  out += code + " " + reason + ": " + std::string(cause);
  return out;
}

}  // namespace

std::string_view status_text(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::size_t append_response(std::string& out, const Response& response, bool head_only, ConnectionHeader connection) {
  const std::size_t start = out.size();
  const std::size_t body = append_response_head(out, response, head_only, connection);
  const std::size_t head = out.size() - start;
  out.append(response.body, 0, body);
  return head;
}

std::size_t append_response_head(std::string& out, const Response& response, bool head_only,
                                 ConnectionHeader connection) {
  // A status outside 100-999 is the handler's fault; it is written as three digits all the same.
  const int status = std::clamp(response.status, 0, 999);
  std::string_view reason = status_text(status);
  const std::string_view date = current_http_date();
  // The head is written in one pass into room made for the most it can take, then cut
  // to what it took: a call per piece cost more than the pieces.
  std::size_t bound = 64 + reason.size() + date.size() + 2 * 24 + 32;
  for (const auto& [name, value] : response.headers) bound += name.size() + value.size() + 4;
  const std::size_t start = out.size();
  out.resize(start + bound);
  char* p = out.data() + start;
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put("HTTP/1.1 ");
  *p++ = static_cast<char>('0' + status / 100);
  *p++ = static_cast<char>('0' + status / 10 % 10);
  *p++ = static_cast<char>('0' + status % 10);
  *p++ = ' ';
  if (reason.empty()) {
    put("status code ");  // an unregistered code still needs a reason phrase
    p = std::to_chars(p, p + 24, status).ptr;
  } else {
    put(reason);
  }
  put("\r\n");
  bool has_date = false, has_length = false;
  for (const auto& [name, value] : response.headers) {
    has_date = has_date || iequals(name, "Date");
    has_length = has_length || iequals(name, "Content-Length");
    put(name);
    put(": ");
    p = put_field_value(p, value);
    put("\r\n");
  }
  if (!has_date) {
    put("Date: ");
    put(date);
    put("\r\n");
  }
  const bool with_body = body_allowed(status);
  if (!has_length && with_body) {
    put("Content-Length: ");
    p = std::to_chars(p, p + 24, static_cast<unsigned long long>(response.body.size())).ptr;
    put("\r\n");
  }
  if (connection == ConnectionHeader::close) put("Connection: close\r\n");
  if (connection == ConnectionHeader::keep_alive) put("Connection: keep-alive\r\n");
  put("\r\n");
  out.resize(static_cast<std::size_t>(p - out.data()));
  return with_body && !head_only ? response.body.size() : 0;
}

std::string raw_answer(ReadError error) {
  switch (error) {
    case ReadError::header_too_large:
      return "HTTP/1.1 431 Request Header Fields Too Large" + std::string(error_headers) +
             "431 Request Header Fields Too Large";
    case ReadError::unsupported_transfer_encoding:
      return "HTTP/1.1 501 Not Implemented" + std::string(error_headers) + "Unsupported transfer encoding";
    case ReadError::unsupported_version:
      return named_answer(505, "unsupported protocol version");
    case ReadError::missing_host:
      return named_answer(400, "missing required Host header");
    case ReadError::too_many_hosts:
      return named_answer(400, "too many Host headers");
    case ReadError::malformed_host:
      return named_answer(400, "malformed Host header");
    case ReadError::invalid_header_name:
      return named_answer(400, "invalid header name");
    case ReadError::invalid_header_value:
      return named_answer(400, "invalid header value");
    case ReadError::none:
    case ReadError::bad_request:
      break;
  }
  return "HTTP/1.1 400 Bad Request" + std::string(error_headers) + "400 Bad Request";
}

}  // namespace http
