#include "lib/acme/client.h"

#include <boost/json.hpp>
#include <charconv>
#include <ctime>

#include "lib/acme/base64url.h"
#include "lib/acme/jws.h"

namespace acme {
namespace {

namespace json = boost::json;

// A server answering badNonce this often in a row is refusing, not racing.
constexpr int nonce_attempts = 5;

std::string text_of(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) return {};
  const json::value* field = o->if_contains(key);
  const json::string* s = field ? field->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

std::string problem_of(const json::value& v) {
  const json::object* o = v.if_object();
  const json::value* error = o ? o->if_contains("error") : nullptr;
  if (!error) return {};
  return text_of(*error, "type") + ": " + text_of(*error, "detail");
}

base::Error failure(const std::string& url, const std::string& what) {
  return base::make_error(std::errc::protocol_error, "acme: " + url + ": " + what);
}

base::Result<json::value> parse_json(const std::string& url, const HttpAnswer& answer) {
  boost::system::error_code ec;
  json::value v = json::parse(answer.body, ec);
  if (ec || !v.is_object()) return failure(url, "the answer is not a JSON object");
  return v;
}

Order order_of(const std::string& url, const json::value& v) {
  Order o;
  o.url = url;
  o.status = text_of(v, "status");
  o.finalize = text_of(v, "finalize");
  o.certificate = text_of(v, "certificate");
  o.error = problem_of(v);
  if (const json::value* list = v.as_object().if_contains("authorizations"); list && list->is_array())
    for (const json::value& a : list->as_array())
      if (a.is_string()) o.authorizations.emplace_back(a.as_string());
  return o;
}

}  // namespace

std::string problem_text(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object() || text_of(v, "type").empty()) return {};
  return text_of(v, "type") + ": " + text_of(v, "detail");
}

std::chrono::seconds parse_retry_after(std::string_view value, std::int64_t now) {
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size())
    return std::chrono::seconds(std::max<std::int64_t>(0, seconds));
  struct tm tm {};
  const std::string text(value);
  const char* parsed = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!parsed || *parsed != '\0') return std::chrono::seconds(0);
  return std::chrono::seconds(std::max<std::int64_t>(0, static_cast<std::int64_t>(timegm(&tm)) - now));
}

Client::Client(Transport& transport, const EcKey& key, std::string directory_url)
    : transport_(transport), key_(key), directory_url_(std::move(directory_url)) {}

void Client::note(const HttpAnswer& answer) {
  if (!answer.replay_nonce.empty()) nonce_ = answer.replay_nonce;
  retry_after_ = parse_retry_after(answer.retry_after, static_cast<std::int64_t>(std::time(nullptr)));
}

base::Result<void> Client::load_directory() {
  auto answer = transport_.get(directory_url_);
  if (!answer) return answer.error();
  note(*answer);
  if (answer->status != 200) return failure(directory_url_, "HTTP " + std::to_string(answer->status));
  auto v = parse_json(directory_url_, *answer);
  if (!v) return v.error();
  directory_.new_nonce = text_of(*v, "newNonce");
  directory_.new_account = text_of(*v, "newAccount");
  directory_.new_order = text_of(*v, "newOrder");
  directory_.renewal_info = text_of(*v, "renewalInfo");
  if (const json::value* meta = v->as_object().if_contains("meta"))
    directory_.terms_of_service = text_of(*meta, "termsOfService");
  if (directory_.new_nonce.empty() || directory_.new_account.empty() || directory_.new_order.empty())
    return failure(directory_url_, "the directory lacks newNonce, newAccount or newOrder");
  return {};
}

base::Result<void> Client::fresh_nonce() {
  auto answer = transport_.head(directory_.new_nonce);
  if (!answer) return answer.error();
  note(*answer);
  if (answer->replay_nonce.empty()) return failure(directory_.new_nonce, "no Replay-Nonce in the answer");
  return {};
}

// Every POST uses the nonce of the previous answer; a badNonce problem carries a
// fresh one, with which the request is signed and sent again (RFC 8555, 6.5).
base::Result<HttpAnswer> Client::post(const std::string& url, std::string_view payload) {
  for (int attempt = 1;; ++attempt) {
    if (nonce_.empty())
      if (auto r = fresh_nonce(); !r) return r.error();
    auto body = sign_request(key_, kid_, nonce_, url, payload);
    if (!body) return body.error();
    nonce_.clear();
    auto answer = transport_.post(url, *body);
    if (!answer) return answer.error();
    note(*answer);
    if (answer->status < 400) return answer;
    const std::string problem = problem_text(answer->body);
    if (problem.starts_with(std::string(bad_nonce) + ":") && attempt < nonce_attempts) continue;
    if (problem.empty()) return failure(url, "HTTP " + std::to_string(answer->status) + " without a problem document");
    return failure(url, std::to_string(answer->status) + " " + problem);
  }
}

base::Result<json::value> Client::post_json(const std::string& url, std::string_view payload) {
  auto answer = post(url, payload);
  if (!answer) return answer.error();
  return parse_json(url, *answer);
}

base::Result<void> Client::register_account(std::string_view email) {
  json::object payload{{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = json::array{json::string("mailto:" + std::string(email))};
  kid_.clear();
  auto answer = post(directory_.new_account, json::serialize(payload));
  if (!answer) return answer.error();
  if (answer->location.empty()) return failure(directory_.new_account, "no Location for the account");
  kid_ = answer->location;
  return {};
}

base::Result<Order> Client::new_order(const std::vector<std::string>& names) {
  json::array identifiers;
  for (const auto& n : names) identifiers.push_back(json::object{{"type", "dns"}, {"value", n}});
  auto answer = post(directory_.new_order, json::serialize(json::object{{"identifiers", identifiers}}));
  if (!answer) return answer.error();
  auto v = parse_json(directory_.new_order, *answer);
  if (!v) return v.error();
  if (answer->location.empty()) return failure(directory_.new_order, "no Location for the order");
  return order_of(answer->location, *v);
}

base::Result<Order> Client::order(const std::string& url) {
  auto v = post_json(url, "");
  if (!v) return v.error();
  return order_of(url, *v);
}

base::Result<Authorization> Client::authorization(const std::string& url) {
  auto v = post_json(url, "");
  if (!v) return v.error();
  Authorization a;
  a.url = url;
  a.status = text_of(*v, "status");
  if (const json::value* id = v->as_object().if_contains("identifier")) a.domain = text_of(*id, "value");
  if (const json::value* list = v->as_object().if_contains("challenges"); list && list->is_array())
    for (const json::value& c : list->as_array()) {
      a.challenges.push_back({text_of(c, "type"), text_of(c, "url"), text_of(c, "token"), text_of(c, "status")});
      if (std::string p = problem_of(c); !p.empty()) a.error = p;
    }
  return a;
}

base::Result<void> Client::respond(const std::string& url) {
  auto v = post_json(url, "{}");
  if (!v) return v.error();
  return {};
}

base::Result<Order> Client::finalize(const Order& o, std::string_view csr_der) {
  auto v = post_json(o.finalize, json::serialize(json::object{{"csr", base64url(csr_der)}}));
  if (!v) return v.error();
  return order_of(o.url, *v);
}

base::Result<std::string> Client::download(const std::string& url) {
  auto answer = post(url, "");
  if (!answer) return answer.error();
  if (answer->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return failure(url, "the answer holds no PEM certificate");
  return std::move(answer->body);
}

std::string Client::key_authorization(std::string_view token) const {
  return std::string(token) + "." + key_.thumbprint();
}

}  // namespace acme
