// Connection observer: what a server instance tells a watcher of its connections.
#pragma once

namespace http {

// How an open connection speaks: HTTP/1.x in plain text, HTTP/1.x over TLS, HTTP/2.
enum class ConnectionProtocol { http1, http1_tls, h2 };

// Called on the thread of the event (accepts and accept failures on the listener's,
// the rest on the connection's worker), concurrently across threads; once per
// connection or per failure, never per request. Must not block or throw.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void accepted() noexcept = 0;
  // accept(2) failed for a passing reason (the connection, if there was one, is lost).
  virtual void refused() noexcept = 0;
  // A TLS handshake failed (each one that the server logs).
  virtual void tls_handshake_failed() noexcept = 0;
  // The instance's socket begins or ends accepting connections (once each).
  virtual void listening(bool on) noexcept = 0;
  // A connection begins or ends speaking `protocol` (a TLS connection, after its handshake).
  virtual void opened(ConnectionProtocol protocol) noexcept = 0;
  virtual void closed(ConnectionProtocol protocol) noexcept = 0;
};

// Tells the observer, if any, that a connection speaks `protocol` for this object's life.
class ObservedConnection {
 public:
  ObservedConnection(ConnectionObserver* observer, ConnectionProtocol protocol) noexcept
      : observer_(observer), protocol_(protocol) {
    if (observer_) observer_->opened(protocol_);
  }
  ~ObservedConnection() {
    if (observer_) observer_->closed(protocol_);
  }
  ObservedConnection(const ObservedConnection&) = delete;
  ObservedConnection& operator=(const ObservedConnection&) = delete;

 private:
  ConnectionObserver* observer_;
  ConnectionProtocol protocol_;
};

}  // namespace http
