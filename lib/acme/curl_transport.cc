#include "lib/acme/curl_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "lib/acme/openssl_handles.h"

namespace acme {
namespace {

// An answer larger than this is no ACME answer (a chain is a few KiB).
constexpr std::size_t max_body = 1 << 20;

struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const noexcept { curl_slist_free_all(s); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

base::Result<std::vector<X509Ptr>> read_roots(const std::string& path) {
  std::vector<X509Ptr> roots;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return base::make_error(std::errc::no_such_file_or_directory, "acme: cannot read " + path);
  while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) roots.emplace_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  if (roots.empty()) return base::make_error(std::errc::invalid_argument, "acme: no PEM certificate in " + path);
  return roots;
}

}  // namespace

struct CurlTransport::Impl {
  std::unique_ptr<CURL, CurlFree> curl;
  std::string user_agent;
  std::vector<X509Ptr> roots;
  HttpAnswer answer;
  bool too_large = false;
  const std::atomic<bool>* stop = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<Impl*>(self)->stop;
    return stop && stop->load(std::memory_order_acquire) ? 1 : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t n = size * count;
    if (n > max_body - impl->answer.body.size()) {
      impl->too_large = true;
      return 0;
    }
    impl->answer.body.append(data, n);
    return n;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view line(data, size * count);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (line.starts_with("HTTP/")) impl->answer = HttpAnswer{};  // a new answer (after a 100 Continue)
      return line.size();
    }
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-type")
      impl->answer.content_type = lower(trim(value.substr(0, value.find(';'))));
    else if (name == "location")
      impl->answer.location = value;
    else if (name == "replay-nonce")
      impl->answer.replay_nonce = value;
    else if (name == "retry-after")
      impl->answer.retry_after = value;
    return line.size();
  }

  // Adds the extra roots to the store of each new TLS connection.
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& root : static_cast<Impl*>(self)->roots) X509_STORE_add_cert(store, root.get());
    ERR_clear_error();  // a root already in the store is no failure
    return CURLE_OK;
  }
};

CurlTransport::CurlTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CurlTransport::~CurlTransport() = default;

void CurlTransport::set_stop(const std::atomic<bool>* stop) noexcept { impl_->stop = stop; }

base::Result<std::unique_ptr<CurlTransport>> CurlTransport::create(std::string user_agent,
                                                                   const std::string& extra_roots_file) {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) return base::make_error(std::errc::not_enough_memory, "acme: libcurl cannot start");
  auto impl = std::make_unique<Impl>();
  impl->user_agent = std::move(user_agent);
  if (!extra_roots_file.empty()) {
    auto roots = read_roots(extra_roots_file);
    if (!roots) return roots.error();
    impl->roots = std::move(*roots);
  }
  impl->curl.reset(curl_easy_init());
  if (!impl->curl) return base::make_error(std::errc::not_enough_memory, "acme: libcurl cannot start");
  return std::unique_ptr<CurlTransport>(new CurlTransport(std::move(impl)));
}

base::Result<HttpAnswer> CurlTransport::call(const std::string& url, const char* method, const std::string* body) {
  CURL* c = impl_->curl.get();
  curl_easy_reset(c);
  impl_->answer = HttpAnswer{};
  impl_->too_large = false;
  std::unique_ptr<curl_slist, SlistFree> headers;
  if (body) headers.reset(curl_slist_append(nullptr, "Content-Type: application/jose+json"));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, impl_->user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  impl_->error[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error);
  if (!impl_->roots.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  if (std::string_view(method) == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (body) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (impl_->too_large) return base::make_error(std::errc::message_size, "acme: " + url + ": answer too large");
  if (rc != CURLE_OK)
    return base::make_error(std::errc::io_error,
                            "acme: " + url + ": " + (impl_->error[0] ? impl_->error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  impl_->answer.status = static_cast<int>(status);
  return std::move(impl_->answer);
}

base::Result<HttpAnswer> CurlTransport::get(const std::string& url) { return call(url, "GET", nullptr); }
base::Result<HttpAnswer> CurlTransport::head(const std::string& url) { return call(url, "HEAD", nullptr); }
base::Result<HttpAnswer> CurlTransport::post(const std::string& url, const std::string& body) {
  return call(url, "POST", &body);
}

}  // namespace acme
