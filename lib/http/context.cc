#include "lib/http/context.h"

#include <stdexcept>

#include "lib/http/engine.h"

namespace http {

Context::Context(const Engine& engine, const std::vector<Middleware>& chain, Request& request, Response& response)
    : engine_(engine), chain_(chain), request_(request), response_(response) {}

void Context::next() {
  // Each layer calls next() for the rest; a layer that does not still lets the chain go on.
  while (next_ < chain_.size()) chain_[next_++](*this);
}

void Context::bind(const RouteMatch& match) noexcept {
  params_ = match.params;
  param_count_ = match.param_count;
}

const ClientAddress& Context::client() const {
  if (!client_) client_ = client_address(request_, engine_.forwarding());
  return *client_;
}

std::string_view Context::param(std::string_view name) const {
  for (std::size_t i = 0; i < param_count_; ++i)
    if (params_[i].name == name) return params_[i].value;
  return {};
}

void Context::status(int code) {
  if (head_sent_ && code != status_)
    engine_.debug_log().printf("[WARNING] Headers were already written. Wanted to override status code {} with {}",
                               status_, code);
  status_ = code;
}

void Context::header(std::string_view name, std::string value) {
  if (!head_sent_) response_.set_header(name, std::move(value));
}

void Context::send_head() noexcept {
  if (head_sent_) return;
  head_sent_ = true;
  response_.status = status_;
}

void Context::write_body(std::string_view bytes) {
  send_head();
  response_.body.append(bytes);
}

void Context::set_content_type_unless_set(std::string_view value) {
  if (!head_sent_ && !response_.header("Content-Type")) response_.set_header("Content-Type", std::string(value));
}

void Context::string(int code, std::string_view text) { data(code, "text/plain; charset=utf-8", text); }

void Context::data(int code, std::string_view content_type, std::string_view body) {
  status(code);
  set_content_type_unless_set(content_type);
  write_body(body);
}

void Context::html(int code, std::string_view name, const PageData& data) {
  const Page* page = engine_.html_template();
  if (!page) throw std::runtime_error("no page template is installed");
  // Rendered straight into the body, whose storage the connection keeps from one
  // request to the next: a page of its own would grow from nothing every time. The
  // head is fixed only afterwards, as if the page had been written in one piece.
  const std::size_t before = response_.body.size();
  auto rendered = page->render(name, data, response_.body);
  if (rendered || response_.body.size() > before) {
    status(code);
    set_content_type_unless_set("text/html; charset=utf-8");
    send_head();
  }
  if (!rendered) throw base::ResultError(rendered.error());
}

}  // namespace http
