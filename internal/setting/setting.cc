#include "internal/setting/setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "korvel_version.h"
#include "lib/base/fd_write.h"
#include "lib/flag/flag_set.h"
#include "lib/http/cors.h"

namespace korvel::setting {

const settings* appSettings = nullptr;
const std::string_view version = KORVEL_VERSION;

namespace {

constexpr std::string_view addressHelpPointer = " (see README.md, Listening addresses)";

// Follows symbolic links. A path that cannot be queried for any reason (missing,
// dangling link, a component that is not a directory or may not be searched, a name
// too long) fails like a directory does: start-up cannot load a template from it.
bool namesANonDirectory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string helpWithPointer(std::string_view help) { return std::string(help).append(addressHelpPointer); }

// The flags in their order of definition; the usage text lists them by name.
void defineFlags(flag::FlagSet& flags, settings& s, bool& showVersion) {
  flags.string_var(&s.GeodbPath.City, "geoip2-city", "", "Path to GeoIP2 city database");
  flags.string_var(&s.GeodbPath.ASN, "geoip2-asn", "", "Path to GeoIP2 ASN database");
  flags.string_var(&s.TemplatePath, "template", "", "Path to template file");
  flags.string_var(&s.BindAddress, "bind", ":8080", helpWithPointer("Listening address"));
  flags.string_var(&s.TLSAddress, "tls-bind", "", helpWithPointer("Listening address for TLS"));
  flags.string_var(&s.TLSCrtPath, "tls-crt", "", "When using TLS, path to certificate file");
  flags.string_var(&s.TLSKeyPath, "tls-key", "", "When using TLS, path to private key file");
  flags.string_var(&s.TrustedHeader, "trusted-header", "", "Trusted request header for remote IP (e.g. X-Real-IP)");
  flags.string_var(&s.TrustedPortHeader, "trusted-port-header", "",
                   "Trusted request header for the client port (e.g. X-Real-Port)");
  flags.bool_var(&s.ProxyProtocol, "proxy-protocol", false,
                 "Read a PROXY protocol header (v1 or v2) from -trusted-proxies before each plain connection");
  flags.string_var(&s.TLSPolicy, "tls-policy", "",
                   "TLS 1.2 suites: intermediate offers only ECDHE key exchange with AEAD ciphers (Mozilla's "
                   "intermediate); empty: OpenSSL's defaults");
  flags.bool_var(&s.TLSProxyProtocol, "tls-proxy-protocol", false,
                 "Read a PROXY protocol header (v1 or v2) from -trusted-proxies before each TLS handshake");
  flags.string_var(
      &s.TrustedProxies, "trusted-proxies", "",
      "Comma-separated addresses and CIDR prefixes of the proxies whose headers are trusted (none: any peer's)");
  flags.bool_var(&showVersion, "version", false, "Output version information and exit");
  flags.string_var(&s.AdminAddress, "admin-bind", "",
                   helpWithPointer("Listening address for /healthz, /readyz and /metrics"));
  flags.bool_var(
      &s.WatchDatabases, "watch-databases", false,
      "Reload when a file is renamed into place at a database path (see README.md, Refreshing the databases)");
  flags.string_var(&s.CORSOrigin, "cors-origin", "",
                   "Origin whose web pages may read the answers (e.g. https://example.com), or * for any");
  flags.string_var(&s.IPv4URL, "ipv4-url", "",
                   "Base URL of this service under a host name with only an A record (e.g. http://ipv4.example.com)");
  flags.string_var(
      &s.IPv6URL, "ipv6-url", "",
      "Base URL of this service under a host name with only an AAAA record (e.g. http://ipv6.example.com)");
  flags.bool_var(&s.FullRecord, "full-record", false,
                 "Add region, continent, EU membership, accuracy radius, metro code and the matched networks to "
                 "/json, /all, /lookup, /geo, /asn and the page (see README.md, Whole record)");
  flags.bool_var(&s.LocalisedNames, "localised-names", false,
                 "Give place names in the language of ?lang= or Accept-Language where the city database has it "
                 "(see README.md, Place names in other languages)");
  flags.bool_var(&s.ReverseDNS, "reverse-dns", false,
                 "Look the client address's host name up (forward-confirmed) for /json, /hostname and the page "
                 "(see README.md, Host names)");
  flags.string_var(&s.ReverseDNSTimeout, "reverse-dns-timeout", "300ms",
                   "How long a request waits for its host name under -reverse-dns, 1ms to 10s; later it is answered "
                   "without it");
  flags.string_var(&s.ReverseDNSCache, "reverse-dns-cache", "4096",
                   "Host names each worker keeps under -reverse-dns, at most 1048576; 0 keeps none");
  flags.string_var(&s.DNSServer, "dns-server", "",
                   "Name server of -reverse-dns, as 192.0.2.53, 192.0.2.53:5353 or [2001:db8::53]:53; none: the "
                   "system's (/etc/resolv.conf)");
  flags.bool_var(&s.Lookup, "lookup", false, "Answer /lookup/ADDRESS with the location and network of any address");
  flags.string_var(&s.AccessLogPath, "access-log", "",
                   "File the access log is appended to (created 0640), instead of standard output; SIGUSR1 reopens it "
                   "(see README.md, Access log file)");
  flags.bool_var(&s.AccessLogAnonymize, "access-log-anonymize", false,
                 "Shorten the addresses in the access log: IPv4 to its /24, IPv6 to its /48 (the answers keep them "
                 "whole)");
  flags.string_var(&s.AccessLogFormat, "access-log-format", "text",
                   "Form of the access-log lines: text, or json (one object a line; see README.md, Access log)");
  flags.bool_var(&s.AccessLogBatch, "access-log-batch", false,
                 "Write the access-log lines each worker finished in one pass of its event loop together, once the "
                 "pass is done (see README.md, Access log)");
  flags.string_var(&s.AccessLogBuffer, "access-log-buffer", "0",
                   "Bytes of access-log lines each worker holds before writing them, as 65536 or 64k, at most 1024k; "
                   "0 writes each line at once (see README.md, Access log)");
  flags.string_var(&s.LookupCache, "lookup-cache", "0",
                   "Lookup results each worker keeps per database, at most 65536; 0 keeps none (see README.md, Lookup "
                   "cache)");
  flags.string_var(&s.Workers, "workers", "0",
                   "Worker threads, at most 1024; 0 starts one per CPU the process may use, its affinity lowered to "
                   "its cgroup's CPU limit (see README.md, Workers)");
  flags.string_var(&s.H2HeldMemoryLimit, "h2-held-memory-limit", "auto",
                   "Bytes all HTTP/2 connections may hold for clients that do not read their answers, as 512m or 2g, "
                   "beyond which those holding the most are closed; auto: a quarter of the memory the process may "
                   "use; 0: no bound (see README.md, What one client can hold)");
  flags.string_var(&s.ACMEDomains, "acme-domains", "",
                   "Comma-separated DNS names of one certificate that korvel obtains and renews from an ACME CA "
                   "(see README.md, Automatic HTTPS)");
  flags.string_var(&s.ACMEDirectory, "acme-directory", std::string(letsEncryptDirectory),
                   "Directory URL of the ACME CA");
  flags.string_var(&s.ACMEEmail, "acme-email", "", "Contact e-mail address of the ACME account");
  flags.string_var(&s.ACMEDir, "acme-dir", "",
                   "Folder where korvel keeps its ACME account key, certificate and key; replicas may share it");
  flags.string_var(&s.ACMECARoots, "acme-ca-roots", "",
                   "PEM file of extra root certificates for the ACME CA's own certificate (a private or test CA)");
  flags.string_var(&s.ACMEChallenge, "acme-challenge", "tls-alpn-01",
                   "ACME challenge korvel answers: tls-alpn-01 (on -tls-bind) or http-01 (on -bind)");
  flags.bool_var(&s.ACMEAgreeTOS, "acme-agree-tos", false,
                 "Agree to the terms of service of the ACME CA (required with -acme-domains)");
  flags.string_var(&s.DatabaseCopyDir, "database-copy-dir", "",
                   "Folder on a disk where the private copies of the databases are kept as unnamed files, whose "
                   "unused pages the kernel can drop; none: in memory (see README.md, Refreshing the databases)");
  flags.list_var(&s.ResponseHeaders, "response-header",
                 "Field \"Name: value\" added to every answer of the public listeners; repeatable (see README.md, A "
                 "public instance)");
  flags.string_var(&s.RateLimit, "rate-limit", "",
                   "Requests each client address may make, as 20/s, 600/m or 100/h; none: no limit (see README.md, A "
                   "public instance)");
  flags.string_var(&s.RateLimitBurst, "rate-limit-burst", "0",
                   "Requests a client may make at once under -rate-limit, at most 1000000; 0: the rate's count");
  flags.string_var(&s.RateLimitIPv6Prefix, "rate-limit-ipv6-prefix", "64",
                   "Prefix length by which -rate-limit counts IPv6 clients, 1 to 128");
  flags.string_var(&s.RateLimitExempt, "rate-limit-exempt", "",
                   "Comma-separated addresses and CIDR prefixes of the clients -rate-limit never limits");
  flags.string_var(&s.ReloadFailure, "reload-failure", "exit",
                   "What a reload does when a database or the key pair cannot be opened: exit, or keep the running "
                   "ones (see README.md, Signals)");
  flags.string_var(&s.RateLimitTable, "rate-limit-table", "100000",
                   "Clients -rate-limit remembers, the least recently seen forgotten first, 64 to 10000000 (32 bytes "
                   "each)");
  flags.string_var(
      &s.MaxConnections, "max-connections", "0",
      "Connections the public listeners may hold at once, at most 10000000; one past it is closed at once; "
      "0: no cap (see README.md, A public instance)");
  flags.string_var(&s.MaxConnectionsPerClient, "max-connections-per-client", "0",
                   "Connections one client address may hold at once on the public listeners (with -proxy-protocol the "
                   "PROXY header's source), at most 10000000; 0: no cap");
}

// Whether `folder` can keep unnamed files (O_TMPFILE), as the databases' copies are
// kept there; the reason it cannot otherwise.
std::optional<std::string> cannotKeepCopies(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return "invalid argument";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

constexpr std::size_t maxAccessLogBuffer = std::size_t{1} << 20;
constexpr std::size_t maxLookupCache = 65536;
constexpr std::size_t maxWorkers = 1024;
constexpr std::size_t minHeldMemoryLimit = std::size_t{1} << 20;
constexpr std::size_t maxHeldMemoryLimit = std::size_t{1} << 40;
constexpr std::size_t maxConnections = 10'000'000;
constexpr std::size_t maxReverseDNSCache = std::size_t{1} << 20;

// A count in decimal digits, with `kilo` times 1024 with a k or K after them; nothing
// else.
std::optional<std::size_t> parseSize(std::string_view text, std::size_t max, bool kilo = true) {
  std::size_t unit = 1;
  if (kilo && !text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    unit = 1024;
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n > max / unit) return std::nullopt;
  return n * unit;
}

// parseSize with m or M (times 1024 * 1024) and g or G (times 1024 * 1024 * 1024) as well.
std::optional<std::size_t> parseBytes(std::string_view text, std::size_t max) {
  for (const auto& [suffix, unit] : {std::pair{'m', std::size_t{1} << 20}, {'g', std::size_t{1} << 30}})
    if (!text.empty() && (text.back() == suffix || text.back() == suffix - 'a' + 'A')) {
      const auto n = parseSize(text.substr(0, text.size() - 1), max / unit, false);
      return n ? std::optional<std::size_t>(*n * unit) : std::nullopt;
    }
  return parseSize(text, max);
}

// -h2-held-memory-limit: auto, 0, or a size from 1m to 1024g.
bool parseHeldMemoryLimit(settings& s) {
  s.H2HeldMemoryAuto = s.H2HeldMemoryLimit == "auto";
  if (s.H2HeldMemoryAuto) return true;
  const auto bytes = parseBytes(s.H2HeldMemoryLimit, maxHeldMemoryLimit);
  if (!bytes || (*bytes != 0 && *bytes < minHeldMemoryLimit)) return false;
  s.H2HeldMemoryLimitBytes = *bytes;
  return true;
}

// The checks of the CORS and address-family flags; an empty text when they pass.
std::string checkWebFlags(const settings& s) {
  if (!s.CORSOrigin.empty() && s.CORSOrigin != "*" && !http::web_origin(s.CORSOrigin, false))
    return "-cors-origin " + s.CORSOrigin + " is neither * nor an origin such as https://example.com";
  for (const auto& [name, url] : {std::pair{"-ipv4-url ", &s.IPv4URL}, {"-ipv6-url ", &s.IPv6URL}})
    if (!url->empty() && !http::web_origin(*url, true))
      return name + *url + " is not an http or https URL such as https://example.com";
  if (s.IPv4URL.empty() != s.IPv6URL.empty()) return "-ipv4-url and -ipv6-url go together: set both or neither";
  return {};
}

// Whether `name` is a DNS name a certificate can carry for korvel: labels of letters,
// digits and inner hyphens, at least two of them. A wildcard needs DNS-01, which
// korvel does not answer.
bool isDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    start = dot + 1;
  }
  return true;
}

// The checks of the -acme-* flags and their parsed names; an empty text when they pass.
std::string checkACMEFlags(settings& s) {
  if (s.ACMEDomains.empty()) return {};
  if (!s.TLSCrtPath.empty() || !s.TLSKeyPath.empty())
    return "-acme-domains and -tls-crt or -tls-key exclude each other: korvel obtains the certificate itself";
  if (s.TLSAddress.empty()) return "-acme-domains needs -tls-bind, where the certificate is served";
  if (!s.ACMEAgreeTOS) return "-acme-domains needs -acme-agree-tos: the ACME CA asks to agree to its terms of service";
  if (s.ACMEDir.empty()) return "-acme-domains needs -acme-dir, where the account and the certificate are kept";
  std::string_view rest = s.ACMEDomains;
  for (bool more = true; more;) {
    const std::size_t comma = rest.find(',');
    std::string name(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!isDNSName(name))
      return "-acme-domains: \"" + name + "\" is not a DNS name such as example.com (wildcards are not served)";
    if (std::find(s.ACMEDomainList.begin(), s.ACMEDomainList.end(), name) == s.ACMEDomainList.end())
      s.ACMEDomainList.push_back(name);
  }
  if (!s.ACMEDirectory.starts_with("https://") || s.ACMEDirectory.size() == 8)
    return "-acme-directory " + s.ACMEDirectory + " is not an https URL";
  if (s.ACMEChallenge != "tls-alpn-01" && s.ACMEChallenge != "http-01")
    return "-acme-challenge " + s.ACMEChallenge + " is neither tls-alpn-01 nor http-01";
  if (s.ACMEChallenge == "http-01" && s.BindAddress.empty())
    return "-acme-challenge http-01 needs -bind, where the CA fetches the token";
  if (!s.ACMECARoots.empty() && ::access(s.ACMECARoots.c_str(), R_OK) != 0)
    return "-acme-ca-roots " + s.ACMECARoots + " cannot be read: " + std::strerror(errno);
  return {};
}

// Parses a comma-separated list of addresses and prefixes (blanks around each entry
// dropped) into `out`; the message naming the first bad entry when one does not parse.
std::optional<std::string> parsePrefixList(const std::string& text, std::string_view flag,
                                           std::vector<netaddr::Prefix>& out) {
  if (text.empty()) return std::nullopt;
  std::string_view rest = text;
  for (bool more = true; more;) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view();
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    const auto prefix = netaddr::parse_prefix(entry);
    if (!prefix)
      return std::string(flag) + ": \"" + std::string(entry) +
             "\" is not an IP address or CIDR prefix (such as 10.0.0.0/8)";
    out.push_back(*prefix);
  }
  return std::nullopt;
}

// A duration of whole milliseconds or seconds, such as 300ms or 2s; nothing else.
std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view text) {
  std::size_t unit = 1;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    unit = 1000;
  } else {
    return std::nullopt;
  }
  const auto n = parseSize(text, SIZE_MAX / 1000, false);
  if (!n) return std::nullopt;
  return std::chrono::milliseconds(*n * unit);
}

// "host:port" from -dns-server's IPv4 address, bracketed IPv6 address or bare IPv6
// address, with an optional port after the first two; nullopt for anything else.
std::optional<std::string> parseNameServer(std::string_view text) {
  std::string_view host = text, port = "53";
  bool bracketed = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    bracketed = true;
  } else if (const std::size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto address = netaddr::parse_address(host);
  const auto number = parseSize(port, 65535, false);
  if (!address || !number || *number == 0 || (port.size() > 1 && port.front() == '0')) return std::nullopt;
  if (bracketed && host.find(':') == std::string_view::npos) return std::nullopt;  // "[192.0.2.53]"
  const bool v4 = netaddr::has_ipv4_form(*address);
  const std::string shown = netaddr::to_string(*address);
  return (v4 ? shown : "[" + shown + "]") + ":" + std::to_string(*number);
}

// Checks the -reverse-dns flags and fills their parsed values; the message of the
// first fault.
std::optional<std::string> parseReverseDNS(settings& s) {
  if (!s.ReverseDNS) {
    if (s.ReverseDNSTimeout != "300ms" || s.ReverseDNSCache != "4096" || !s.DNSServer.empty())
      return "-reverse-dns-timeout, -reverse-dns-cache and -dns-server need -reverse-dns";
    return std::nullopt;
  }
  const auto timeout = parseMilliseconds(s.ReverseDNSTimeout);
  if (!timeout || *timeout < std::chrono::milliseconds(1) || *timeout > std::chrono::seconds(10))
    return "-reverse-dns-timeout " + s.ReverseDNSTimeout + " is not a duration from 1ms to 10s, such as 300ms or 2s";
  s.ReverseDNSTimeoutDuration = *timeout;
  const auto entries = parseSize(s.ReverseDNSCache, maxReverseDNSCache, false);
  if (!entries) return "-reverse-dns-cache " + s.ReverseDNSCache + " is not a count of entries from 0 to 1048576";
  s.ReverseDNSCacheEntries = *entries;
  if (!s.DNSServer.empty()) {
    const auto server = parseNameServer(s.DNSServer);
    if (!server)
      return "-dns-server " + s.DNSServer +
             " is not an IP address with an optional port, such as 192.0.2.53, 192.0.2.53:5353 or [2001:db8::53]:53";
    s.DNSServerAddress = *server;
  }
  return std::nullopt;
}

constexpr std::size_t maxBurst = 1'000'000;
constexpr std::size_t minTable = 64, maxTable = 10'000'000;

// Fills RateLimitSettings from the -rate-limit flags; the message of the first fault.
std::optional<std::string> parseRateLimit(settings& s) {
  if (s.RateLimit.empty()) {
    if (s.RateLimitBurst != "0" || s.RateLimitIPv6Prefix != "64" || !s.RateLimitExempt.empty() ||
        s.RateLimitTable != "100000")
      return "-rate-limit-burst, -rate-limit-ipv6-prefix, -rate-limit-exempt and -rate-limit-table need -rate-limit";
    return std::nullopt;
  }
  http::limits::RateLimitSettings& r = s.RateLimitSettings;
  const auto rate = http::limits::parse_rate(s.RateLimit);
  if (!rate) return "-rate-limit " + s.RateLimit + " is not a rate such as 20/s, 600/m or 100/h (1 to 1000000000)";
  r.rate = *rate;
  const auto burst = parseSize(s.RateLimitBurst, maxBurst, false);
  if (!burst) return "-rate-limit-burst " + s.RateLimitBurst + " is not a count from 0 to 1000000";
  r.burst = *burst == 0 ? rate->count : *burst;
  const auto prefix = parseSize(s.RateLimitIPv6Prefix, 128, false);
  if (!prefix || *prefix == 0)
    return "-rate-limit-ipv6-prefix " + s.RateLimitIPv6Prefix + " is not a prefix length from 1 to 128";
  r.ipv6_prefix = static_cast<int>(*prefix);
  const auto table = parseSize(s.RateLimitTable, maxTable, false);
  if (!table || *table < minTable)
    return "-rate-limit-table " + s.RateLimitTable + " is not a count of clients from 64 to 10000000";
  r.table = *table;
  return parsePrefixList(s.RateLimitExempt, "-rate-limit-exempt", r.exempt);
}

}  // namespace

Decision exitWithError(std::string_view message, std::string usage) {
  Decision d;
  d.out = std::string(message).append("\n\n");
  d.err = std::move(usage);
  d.exit_status = 1;
  return d;
}

Decision decide(std::span<const std::string_view> argv) {
  constexpr std::string_view defaultProgram = "korvel";
  const std::string_view program = argv.empty() ? defaultProgram : argv.front();
  const auto args = argv.empty() ? argv : argv.subspan(1);

  auto s = std::make_unique<settings>();
  bool showVersion = false;
  flag::FlagSet flags{std::string(program)};
  defineFlags(flags, *s, showVersion);

  const auto parsed = flags.parse(args);
  Decision d;
  if (!parsed) {
    d.err = parsed.error().message + "\n" + flags.usage();
    d.exit_status = 2;
    return d;
  }
  if (*parsed == flag::Parsed::help_requested) {
    d.err = flags.usage();
    return d;
  }
  if (showVersion) {
    d.out = "korvel version " + std::string(version);
    return d;
  }
  if (s->GeodbPath.City.empty() || s->GeodbPath.ASN.empty())
    return exitWithError("geoip2-city and geoip2-asn parameters are mandatory", flags.usage());
  if (std::string fault = checkACMEFlags(*s); !fault.empty()) return exitWithError(fault, flags.usage());
  if (!s->TLSPolicy.empty() && s->TLSPolicy != "intermediate")
    return exitWithError("-tls-policy " + s->TLSPolicy + " is not intermediate (nor empty, for OpenSSL's defaults)",
                         flags.usage());
  if (!s->TLSAddress.empty() && s->ACMEDomains.empty() && (s->TLSCrtPath.empty() || s->TLSKeyPath.empty()))
    return exitWithError("In order to use TLS -tls-crt and -tls-key flags are mandatory", flags.usage());
  if (auto bad = parsePrefixList(s->TrustedProxies, "-trusted-proxies", s->TrustedProxyList))
    return exitWithError(*bad, flags.usage());
  if ((s->ProxyProtocol || s->TLSProxyProtocol) && s->TrustedProxyList.empty())
    return exitWithError("-proxy-protocol and -tls-proxy-protocol need -trusted-proxies", flags.usage());
  if (!s->TemplatePath.empty() && !namesANonDirectory(s->TemplatePath))
    return exitWithError(s->TemplatePath + " doesn't exist or it's not a file", flags.usage());
  if (std::string fault = checkWebFlags(*s); !fault.empty()) return exitWithError(fault, flags.usage());
  for (const std::string& line : s->ResponseHeaders) {
    auto field = http::parse_added_field(line);
    if (!field) return exitWithError("-response-header " + field.error().message, flags.usage());
    s->ResponseHeaderFields.push_back(std::move(*field));
  }
  if (auto bad = parseRateLimit(*s)) return exitWithError(*bad, flags.usage());
  if (auto bad = parseReverseDNS(*s)) return exitWithError(*bad, flags.usage());
  if (s->AccessLogFormat != "text" && s->AccessLogFormat != "json")
    return exitWithError("-access-log-format " + s->AccessLogFormat + " is neither text nor json", flags.usage());
  if (s->ReloadFailure != "exit" && s->ReloadFailure != "keep")
    return exitWithError("-reload-failure " + s->ReloadFailure + " is neither exit nor keep", flags.usage());
  s->KeepOnReloadFailure = s->ReloadFailure == "keep";
  if (const auto bytes = parseSize(s->AccessLogBuffer, maxAccessLogBuffer))
    s->AccessLogBufferBytes = *bytes;
  else
    return exitWithError(
        "-access-log-buffer " + s->AccessLogBuffer + " is not a size from 0 to 1024k bytes, such as 65536 or 64k",
        flags.usage());
  if (s->AccessLogBatch && s->AccessLogBufferBytes > 0)
    return exitWithError("-access-log-batch and -access-log-buffer exclude each other: set one of them", flags.usage());
  if (const auto entries = parseSize(s->LookupCache, maxLookupCache, false))
    s->LookupCacheEntries = *entries;
  else
    return exitWithError("-lookup-cache " + s->LookupCache + " is not a count of entries from 0 to 65536",
                         flags.usage());
  if (const auto workers = parseSize(s->Workers, maxWorkers, false))
    s->WorkerCount = *workers;
  else
    return exitWithError("-workers " + s->Workers + " is not a count of threads from 0 to 1024", flags.usage());
  if (!parseHeldMemoryLimit(*s))
    return exitWithError("-h2-held-memory-limit " + s->H2HeldMemoryLimit +
                             " is not auto, 0 or a size from 1m to 1024g bytes, such as 512m or 2g",
                         flags.usage());
  for (const auto& [flag, text, count] :
       {std::tuple{"-max-connections ", &s->MaxConnections, &s->MaxConnectionCount},
        {"-max-connections-per-client ", &s->MaxConnectionsPerClient, &s->MaxClientConnectionCount}}) {
    const auto n = parseSize(*text, maxConnections, false);
    if (!n) return exitWithError(flag + *text + " is not a count of connections from 0 to 10000000", flags.usage());
    *count = *n;
  }
  if (!s->DatabaseCopyDir.empty())
    if (const auto why = cannotKeepCopies(s->DatabaseCopyDir))
      return exitWithError("-database-copy-dir " + s->DatabaseCopyDir + " cannot keep unnamed files: " + *why,
                           flags.usage());
  d.record = std::move(s);
  return d;
}

void Setup(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 0; argv && i < argc && argv[i]; ++i) args.emplace_back(argv[i]);
  Decision d = decide(args);
  if (d.record) {
    appSettings = d.record.release();  // lives as long as the process
    return;
  }
  base::write_fully(STDOUT_FILENO, d.out);
  base::write_fully(STDERR_FILENO, d.err);
  std::exit(d.exit_status);
}

}  // namespace korvel::setting
