// CurlTransport: the ACME client's HTTPS calls on libcurl.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib/acme/transport.h"

namespace acme {

class CurlTransport final : public Transport {
 public:
  // Calls carry `user_agent`; the CA's certificate is checked against the system's
  // roots and, when `extra_roots_file` is not empty, the PEM certificates in it.
  // Fails when that file holds no certificate or libcurl cannot start.
  static base::Result<std::unique_ptr<CurlTransport>> create(std::string user_agent,
                                                             const std::string& extra_roots_file);
  ~CurlTransport() override;

  // A call in progress ends (failing) soon after `*stop` becomes true; nullptr: never.
  void set_stop(const std::atomic<bool>* stop) noexcept;

  base::Result<HttpAnswer> get(const std::string& url) override;
  base::Result<HttpAnswer> head(const std::string& url) override;
  base::Result<HttpAnswer> post(const std::string& url, const std::string& body) override;

  struct Impl;

 private:
  explicit CurlTransport(std::unique_ptr<Impl> impl);
  base::Result<HttpAnswer> call(const std::string& url, const char* method, const std::string* body);
  std::unique_ptr<Impl> impl_;
};

}  // namespace acme
