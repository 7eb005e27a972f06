// The settings record: what the command line told the process, fixed once start-up has read it.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/added_fields.h"
#include "lib/http/limits/rate_limiter.h"
#include "lib/netaddr/prefix.h"

namespace korvel::setting {

struct geodbPath {
  std::string City;  // path of the city database
  std::string ASN;   // path of the ASN database
};

struct serverSettings {
  std::chrono::nanoseconds ReadTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(10)};
};

// Let's Encrypt's production directory, -acme-directory's default.
inline constexpr std::string_view letsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";

// Texts are kept exactly as written on the command line; an empty text means the
// setting is absent.
struct settings {
  geodbPath GeodbPath;
  std::string TemplatePath;
  std::string BindAddress;
  std::string TLSAddress;
  std::string TLSCrtPath;
  std::string TLSKeyPath;
  std::string TLSPolicy;  // -tls-policy: "intermediate", or empty for OpenSSL's defaults
  std::string TrustedHeader;
  std::string TrustedPortHeader;                  // -trusted-port-header: header carrying the client port
  std::string TrustedProxies;                     // -trusted-proxies: comma-separated addresses and prefixes
  std::vector<netaddr::Prefix> TrustedProxyList;  // TrustedProxies, parsed
  bool ProxyProtocol = false;                     // -proxy-protocol: a PROXY header opens each plain connection
  bool TLSProxyProtocol = false;                  // -tls-proxy-protocol: the same before each TLS handshake
  std::string AdminAddress;                       // health, readiness and metrics listener; empty: none
  // -watch-databases: reload when a database path names a new file
  bool WatchDatabases = false;
  std::string CORSOrigin;  // origin (or "*") whose pages may read the answers; empty: no CORS
  std::string IPv4URL;     // base URL of this service under a name with only an A record
  std::string IPv6URL;     // ... and under a name with only an AAAA record; both or neither
  bool Lookup = false;     // whether /lookup/:address answers
  // -access-log: the file the access log is appended to; empty: standard output
  std::string AccessLogPath;
  // -full-record: the answers show the whole database entries
  bool FullRecord = false;
  // -localised-names: ?lang= and Accept-Language choose the names' language
  bool LocalisedNames = false;
  // -reverse-dns: the client's host name, forward-confirmed, in /json, /hostname and
  // the page
  bool ReverseDNS = false;
  // -reverse-dns-timeout as written, and parsed: how long a request waits for the name
  std::string ReverseDNSTimeout = "300ms";
  std::chrono::milliseconds ReverseDNSTimeoutDuration{300};
  // -reverse-dns-cache as written, and its count: host names each worker keeps
  std::string ReverseDNSCache = "4096";
  std::size_t ReverseDNSCacheEntries = 4096;
  // -dns-server as written, and as "host:port" with the port (53 when not given) and
  // an IPv6 host in brackets; empty: the system's name servers
  std::string DNSServer;
  std::string DNSServerAddress;
  // -access-log-format: "text" (the default) or "json"
  std::string AccessLogFormat = "text";
  // -access-log-anonymize: addresses in the access log shortened to /24 and /48
  bool AccessLogAnonymize = false;
  // -access-log-buffer as written, and its bytes: each worker's access-log buffer; 0
  // writes every line at once
  std::string AccessLogBuffer = "0";
  std::size_t AccessLogBufferBytes = 0;
  // -access-log-batch: each worker writes the lines it finished in one pass of its
  // loop together, at the end of the pass
  bool AccessLogBatch = false;
  // -lookup-cache as written, and its count: lookup results each worker keeps per
  // database; 0 keeps none
  std::string LookupCache = "0";
  std::size_t LookupCacheEntries = 0;
  // -workers as written, and its count: worker threads; 0 sizes them by the CPUs
  std::string Workers = "0";
  std::size_t WorkerCount = 0;
  // -h2-held-memory-limit as written, and its bytes: the bound on what all HTTP/2
  // connections hold for peers that do not read their answers; 0 sets none, and
  // H2HeldMemoryAuto ("auto") a quarter of the memory the process may use, which
  // start-up reads
  std::string H2HeldMemoryLimit = "auto";
  std::size_t H2HeldMemoryLimitBytes = 0;
  bool H2HeldMemoryAuto = true;
  // -database-copy-dir: the folder whose unnamed files keep the databases' private
  // copies; empty: anonymous memory
  std::string DatabaseCopyDir;
  // -response-header, each as written, and parsed: fields added to every answer of
  // the public listeners
  std::vector<std::string> ResponseHeaders;
  // -rate-limit and its companions as written, and parsed: a token bucket per client
  // address; RateLimit empty: no limit
  std::string RateLimit;
  std::string RateLimitBurst = "0";  // 0: the rate's count
  std::string RateLimitIPv6Prefix = "64";
  std::string RateLimitExempt;
  std::string RateLimitTable = "100000";
  http::limits::RateLimitSettings RateLimitSettings;
  // -max-connections and -max-connections-per-client as written, and their counts:
  // connections the public listeners may hold at once, in all and per client
  // address; 0: no cap
  std::string MaxConnections = "0";
  std::string MaxConnectionsPerClient = "0";
  std::size_t MaxConnectionCount = 0;
  std::size_t MaxClientConnectionCount = 0;
  // -reload-failure as written, and whether a reload that cannot open a database or
  // the key pair keeps the running ones ("keep") instead of ending the process
  std::string ReloadFailure = "exit";
  bool KeepOnReloadFailure = false;
  http::AddedFields ResponseHeaderFields;
  // Automatic HTTPS (on when ACMEDomains is set): the names of the one certificate
  // korvel obtains and renews, and how it talks to the CA.
  std::string ACMEDomains;                          // -acme-domains as written
  std::vector<std::string> ACMEDomainList;          // ACMEDomains, parsed, in lower case
  std::string ACMEDirectory{letsEncryptDirectory};  // -acme-directory: the CA's directory URL
  std::string ACMEEmail;                            // -acme-email: the account's contact; empty: none
  std::string ACMEDir;                              // -acme-dir: account key, certificate, key, lock file
  std::string ACMECARoots;                          // -acme-ca-roots: extra roots for the CA's certificate
  std::string ACMEChallenge = "tls-alpn-01";        // -acme-challenge: tls-alpn-01 or http-01
  bool ACMEAgreeTOS = false;                        // -acme-agree-tos
  serverSettings Server;
};

// The record that Setup published, or nullptr before. Written once, before any other
// thread exists; read without a lock afterwards.
extern const settings* appSettings;

// The version text of this build.
extern const std::string_view version;

// What a command line makes of start-up: either a record to publish, or the texts
// to write to standard output and standard error and the exit status to end with.
struct Decision {
  std::unique_ptr<const settings> record;  // set: publish it and go on (out and err are empty)
  std::string out;
  std::string err;
  int exit_status = 0;
};

// Parses `argv` (program name first; an empty vector counts as "korvel" alone) and
// runs the checks. Touches nothing but the file status of the template path, the
// -acme-ca-roots file's and the -database-copy-dir folder's.
Decision decide(std::span<const std::string_view> argv);

// The decision to stop after a failed check: `message` and an empty line for standard
// output, `usage` for standard error, exit status 1.
Decision exitWithError(std::string_view message, std::string usage);

// Decides on the process's command line and either publishes the record in
// appSettings and returns, or writes the decision's texts and ends the process with
// its exit status. Call once, first thing in main.
void Setup(int argc, char** argv);

}  // namespace korvel::setting
