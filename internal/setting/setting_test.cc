/*
 * Checks how a command line becomes a start-up decision, first by calling decide in this process
 * and then by running the probe program to see the real streams and exit status. Most tests build
 * rows of arguments with the expected texts, status and record, and hand them to the fixture's
 * check, which calls decide and compares. Expected records start from the defaults in record() and
 * are altered by a small edit function; both sides are turned into text by describe before they
 * are compared. The spawned-process test uses the same describe, so the probe's printing and
 * describe must change together. Texts are matched in full, which makes a reworded message or
 * usage line a change here as well.
 */
#include "internal/setting/setting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel::setting::settings;

// A new private directory under the system's temporary directory, or empty on failure.
fs::path makeTempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string,
  // and the path returned is built from it after the call. On failure the result is an empty path,
  // which the callers assert against before creating anything.
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

// The complete usage text for a program called "korvel", compared byte for byte. Flags stand in
// order of their names, switches carry no type word, and defaults are written out as literals, so
// a new flag or a changed default has to be entered here too. ProgramNameHeadsTheUsage cuts off
// the first line by its length of 17 characters, newline included; altering that line means
// altering the number there.
const std::string usage_text =
    "Usage of korvel:\n"
    "  -access-log string\n"
    "    \tFile the access log is appended to (created 0640), instead of standard output; SIGUSR1 reopens it (see "
    "README.md, Access log file)\n"
    "  -access-log-anonymize\n"
    "    \tShorten the addresses in the access log: IPv4 to its /24, IPv6 to its /48 (the answers keep them "
    "whole)\n"
    "  -access-log-batch\n"
    "    \tWrite the access-log lines each worker finished in one pass of its event loop together, once the pass "
    "is done (see README.md, Access log)\n"
    "  -access-log-buffer string\n"
    "    \tBytes of access-log lines each worker holds before writing them, as 65536 or 64k, at most 1024k; 0 "
    "writes each line at once (see README.md, Access log) (default \"0\")\n"
    "  -access-log-format string\n"
    "    \tForm of the access-log lines: text, or json (one object a line; see README.md, Access log) (default "
    "\"text\")\n"
    "  -acme-agree-tos\n"
    "    \tAgree to the terms of service of the ACME CA (required with -acme-domains)\n"
    "  -acme-ca-roots string\n"
    "    \tPEM file of extra root certificates for the ACME CA's own certificate (a private or test CA)\n"
    "  -acme-challenge string\n"
    "    \tACME challenge korvel answers: tls-alpn-01 (on -tls-bind) or http-01 (on -bind) (default "
    "\"tls-alpn-01\")\n"
    "  -acme-dir string\n"
    "    \tFolder where korvel keeps its ACME account key, certificate and key; replicas may share it\n"
    "  -acme-directory string\n"
    "    \tDirectory URL of the ACME CA (default \"https://acme-v02.api.letsencrypt.org/directory\")\n"
    "  -acme-domains string\n"
    "    \tComma-separated DNS names of one certificate that korvel obtains and renews from an ACME CA (see "
    "README.md, Automatic HTTPS)\n"
    "  -acme-email string\n"
    "    \tContact e-mail address of the ACME account\n"
    "  -admin-bind string\n"
    "    \tListening address for /healthz, /readyz and /metrics (see README.md, Listening addresses)\n"
    "  -bind string\n"
    "    \tListening address (see README.md, Listening addresses) (default \":8080\")\n"
    "  -cors-origin string\n"
    "    \tOrigin whose web pages may read the answers (e.g. https://example.com), or * for any\n"
    "  -database-copy-dir string\n"
    "    \tFolder on a disk where the private copies of the databases are kept as unnamed files, whose unused "
    "pages the kernel can drop; none: in memory (see README.md, Refreshing the databases)\n"
    "  -dns-server string\n"
    "    \tName server of -reverse-dns, as 192.0.2.53, 192.0.2.53:5353 or [2001:db8::53]:53; none: the system's "
    "(/etc/resolv.conf)\n"
    "  -full-record\n"
    "    \tAdd region, continent, EU membership, accuracy radius, metro code and the matched networks to /json, "
    "/all, /lookup, /geo, /asn and the page (see README.md, Whole record)\n"
    "  -geoip2-asn string\n"
    "    \tPath to GeoIP2 ASN database\n"
    "  -geoip2-city string\n"
    "    \tPath to GeoIP2 city database\n"
    "  -h2-held-memory-limit string\n"
    "    \tBytes all HTTP/2 connections may hold for clients that do not read their answers, as 512m or 2g, beyond "
    "which those holding the most are closed; auto: a quarter of the memory the process may use; 0: no bound (see "
    "README.md, What one client can hold) (default \"auto\")\n"
    "  -ipv4-url string\n"
    "    \tBase URL of this service under a host name with only an A record (e.g. http://ipv4.example.com)\n"
    "  -ipv6-url string\n"
    "    \tBase URL of this service under a host name with only an AAAA record (e.g. http://ipv6.example.com)\n"
    "  -localised-names\n"
    "    \tGive place names in the language of ?lang= or Accept-Language where the city database has it (see "
    "README.md, Place names in other languages)\n"
    "  -lookup\n"
    "    \tAnswer /lookup/ADDRESS with the location and network of any address\n"
    "  -lookup-cache string\n"
    "    \tLookup results each worker keeps per database, at most 65536; 0 keeps none (see README.md, Lookup "
    "cache) (default \"0\")\n"
    "  -max-connections string\n"
    "    \tConnections the public listeners may hold at once, at most 10000000; one past it is closed at once; 0: "
    "no cap (see README.md, A public instance) (default \"0\")\n"
    "  -max-connections-per-client string\n"
    "    \tConnections one client address may hold at once on the public listeners (with -proxy-protocol the PROXY "
    "header's source), at most 10000000; 0: no cap (default \"0\")\n"
    "  -proxy-protocol\n"
    "    \tRead a PROXY protocol header (v1 or v2) from -trusted-proxies before each plain connection\n"
    "  -rate-limit string\n"
    "    \tRequests each client address may make, as 20/s, 600/m or 100/h; none: no limit (see README.md, A public "
    "instance)\n"
    "  -rate-limit-burst string\n"
    "    \tRequests a client may make at once under -rate-limit, at most 1000000; 0: the rate's count (default "
    "\"0\")\n"
    "  -rate-limit-exempt string\n"
    "    \tComma-separated addresses and CIDR prefixes of the clients -rate-limit never limits\n"
    "  -rate-limit-ipv6-prefix string\n"
    "    \tPrefix length by which -rate-limit counts IPv6 clients, 1 to 128 (default \"64\")\n"
    "  -rate-limit-table string\n"
    "    \tClients -rate-limit remembers, the least recently seen forgotten first, 64 to 10000000 (32 bytes each) "
    "(default \"100000\")\n"
    "  -reload-failure string\n"
    "    \tWhat a reload does when a database or the key pair cannot be opened: exit, or keep the running ones (see "
    "README.md, Signals) (default \"exit\")\n"
    "  -response-header value\n"
    "    \tField \"Name: value\" added to every answer of the public listeners; repeatable (see README.md, A public "
    "instance)\n"
    "  -reverse-dns\n"
    "    \tLook the client address's host name up (forward-confirmed) for /json, /hostname and the page (see "
    "README.md, Host names)\n"
    "  -reverse-dns-cache string\n"
    "    \tHost names each worker keeps under -reverse-dns, at most 1048576; 0 keeps none (default \"4096\")\n"
    "  -reverse-dns-timeout string\n"
    "    \tHow long a request waits for its host name under -reverse-dns, 1ms to 10s; later it is answered without "
    "it (default \"300ms\")\n"
    "  -template string\n"
    "    \tPath to template file\n"
    "  -tls-bind string\n"
    "    \tListening address for TLS (see README.md, Listening addresses)\n"
    "  -tls-crt string\n"
    "    \tWhen using TLS, path to certificate file\n"
    "  -tls-key string\n"
    "    \tWhen using TLS, path to private key file\n"
    "  -tls-policy string\n"
    "    \tTLS 1.2 suites: intermediate offers only ECDHE key exchange with AEAD ciphers (Mozilla's intermediate); "
    "empty: OpenSSL's defaults\n"
    "  -tls-proxy-protocol\n"
    "    \tRead a PROXY protocol header (v1 or v2) from -trusted-proxies before each TLS handshake\n"
    "  -trusted-header string\n"
    "    \tTrusted request header for remote IP (e.g. X-Real-IP)\n"
    "  -trusted-port-header string\n"
    "    \tTrusted request header for the client port (e.g. X-Real-Port)\n"
    "  -trusted-proxies string\n"
    "    \tComma-separated addresses and CIDR prefixes of the proxies whose headers are trusted (none: any peer's)\n"
    "  -version\n"
    "    \tOutput version information and exit\n"
    "  -watch-databases\n"
    "    \tReload when a file is renamed into place at a database path (see README.md, Refreshing the databases)\n"
    "  -workers string\n"
    "    \tWorker threads, at most 1024; 0 starts one per CPU the process may use, its affinity lowered to its "
    "cgroup's CPU limit (see README.md, Workers) (default \"0\")\n";

// Messages of failed checks go to standard output and end in two newlines: one closes the line,
// the other is the empty line that exitWithError promises. The usage text goes to standard error
// separately.
const std::string mandatory = "geoip2-city and geoip2-asn parameters are mandatory\n\n";
const std::string tls = "In order to use TLS -tls-crt and -tls-key flags are mandatory\n\n";

// One field a line, as setting_probe prints the record.
std::string describe(const settings& s) {
  // The stream keeps its default flags, so a bool comes out as 0 or 1, just as the probe's %d
  // prints it; std::boolalpha here would break the match.
  std::ostringstream o;
  o << s.GeodbPath.City << '\n'
    << s.GeodbPath.ASN << '\n'
    << s.TemplatePath << '\n'
    << s.BindAddress << '\n'
    << s.TLSAddress << '\n'
    << s.TLSCrtPath << '\n'
    << s.TLSKeyPath << '\n'
    << s.TLSPolicy << '\n'
    << s.TrustedHeader << '\n'
    << s.Server.ReadTimeout.count() << '\n'
    << s.Server.WriteTimeout.count() << '\n'
    << s.AdminAddress << '\n'
    << s.WatchDatabases << '\n'
    << s.CORSOrigin << '\n'
    << s.IPv4URL << '\n'
    << s.IPv6URL << '\n'
    << s.Lookup << '\n'
    << s.AccessLogBuffer << '\n'
    << s.AccessLogBufferBytes << '\n'
    << s.TrustedPortHeader << '\n'
    << s.TrustedProxies << '\n'
    << s.TrustedProxyList.size() << '\n'
    << s.LookupCache << '\n'
    << s.LookupCacheEntries << '\n'
    << s.DatabaseCopyDir << '\n'
    << s.ACMEDomains << '\n';
  // Each name is followed by a comma, the last one included, and the newline comes from the next
  // statement. Two names give "a.example.com,b.example.com," and an empty list gives an empty
  // line.
  for (const auto& name : s.ACMEDomainList) o << name << ',';
  o << '\n'
    << s.ACMEDirectory << '\n'
    << s.ACMEEmail << '\n'
    << s.ACMEDir << '\n'
    << s.ACMECARoots << '\n'
    << s.ACMEChallenge << '\n'
    << s.ACMEAgreeTOS << '\n';
  // One line per added field, in list order; with no fields there is no line at all, unlike the
  // list of names above.
  for (const auto& f : s.ResponseHeaderFields) o << f.name << ": " << f.value << '\n';
  // The limiter's values follow the flags as written, so both the text and what was parsed from it
  // are compared. For 600/m with defaults the two lines are "600/m 0 64  100000", with nothing
  // between the two spaces for the empty exempt list, and "600/60 600 64 100000 0".
  const auto& r = s.RateLimitSettings;
  o << s.RateLimit << ' ' << s.RateLimitBurst << ' ' << s.RateLimitIPv6Prefix << ' ' << s.RateLimitExempt << ' '
    << s.RateLimitTable << '\n'
    << r.rate.count << '/' << r.rate.period_seconds << ' ' << r.burst << ' ' << r.ipv6_prefix << ' ' << r.table << ' '
    << r.exempt.size() << '\n'
    << s.ReloadFailure << ' ' << s.KeepOnReloadFailure << '\n'
    << s.AccessLogPath << ' ' << s.AccessLogFormat << ' ' << s.AccessLogAnonymize << ' ' << s.AccessLogBatch << '\n'
    << s.Workers << ' ' << s.WorkerCount << '\n'
    << s.H2HeldMemoryLimit << ' ' << s.H2HeldMemoryLimitBytes << ' ' << s.H2HeldMemoryAuto << '\n'
    << s.MaxConnections << ' ' << s.MaxConnectionCount << ' ' << s.MaxConnectionsPerClient << ' '
    << s.MaxClientConnectionCount << '\n'
    << s.ReverseDNS << ' ' << s.ReverseDNSTimeout << ' ' << s.ReverseDNSTimeoutDuration.count() << ' '
    << s.ReverseDNSCache << ' ' << s.ReverseDNSCacheEntries << ' ' << s.DNSServer << ' ' << s.DNSServerAddress << '\n';
  return o.str();
}

// The record of "-geoip2-city c.mmdb -geoip2-asn a.mmdb", changed by `edit`.
settings record(const std::function<void(settings&)>& edit = {}) {
  // BindAddress has no default in the struct, while the command line's default is :8080, so it is
  // filled in here. The edit runs last and can therefore replace any of these values, as the empty
  // -bind case does. An unset std::function is skipped because calling it would throw.
  settings s;
  s.GeodbPath = {"c.mmdb", "a.mmdb"};
  s.BindAddress = ":8080";
  if (edit) edit(s);
  return s;
}

// One command line and what decide must make of it. Rows are filled by position, so the order of
// the members matters to every initialiser below. A row without `want` demands that no record
// comes back; a row with one demands a record whose description is equal.
struct Row {
  std::vector<std::string> args;  // after the program name "korvel"
  std::string out;
  std::string err_line;  // written before the usage text
  bool usage;            // whether standard error holds the usage text
  int status;
  std::optional<settings> want;  // set: start-up goes on with this record
};

// The views point into the strings of `v`, so the vector must outlive the result and stay
// unchanged while it is in use.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Gives each test its own directory tree for the path checks, and the shared comparison of a row
// with decide's answer.
class SettingDecide : public testing::Test {
 protected:
  void SetUp() override {
    // The assertion has to come before the files are made: with an empty dir_ the paths below
    // would be relative and land in the working directory. A fatal failure in SetUp also keeps the
    // test body from running.
    dir_ = makeTempDir("setting_test");
    ASSERT_FALSE(dir_.empty());
    std::ofstream(dir_ / "page.html") << "{{ .IP }}";
    fs::create_directory(dir_ / "templates");
    // missing.html is never created, so "dangling" is a link whose target does not exist. Together
    // with "link" and "dirlink" it shows whether the template check judges the link's target or
    // the link itself.
    fs::create_symlink(dir_ / "missing.html", dir_ / "dangling");
    fs::create_symlink(dir_ / "page.html", dir_ / "link");
    fs::create_directory_symlink(dir_ / "templates", dir_ / "dirlink");
  }
  // remove_all deletes symbolic links without following them, so the links in the tree are no
  // obstacle to removing it.
  void TearDown() override { fs::remove_all(dir_); }

  // Only joins the names; the file need not exist, and the tests for missing paths rely on that.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // Runs decide on one row and compares all four parts of the decision. It prefixes the program
  // name "korvel", which is why usage_text can be expected unchanged. The arguments are attached
  // to each failure, since many rows share these few assertions.
  static void check(const Row& row) {
    std::vector<std::string_view> argv{"korvel"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const std::string where = testing::PrintToString(row.args);
    const auto d = korvel::setting::decide(argv);
    EXPECT_EQ(d.out, row.out) << where;
    // Standard error is one text made of the error line and then the usage, in that order. Failed
    // checks leave err_line empty, parse errors fill it, and accepted command lines expect
    // neither.
    EXPECT_EQ(d.err, row.err_line + (row.usage ? usage_text : "")) << where;
    EXPECT_EQ(d.exit_status, row.status) << where;
    // Fatal on purpose: if a record was expected and none came, the comparison below would
    // dereference null. It leaves only this call of check, so the caller's remaining rows still
    // run.
    ASSERT_EQ(d.record != nullptr, row.want.has_value()) << where;
    if (row.want) {
      // Comparing descriptions rather than structs gives readable failures and needs no equality
      // operator. It covers what describe prints, and for the trusted proxies and the exempt list
      // that is their number, not their contents.
      EXPECT_EQ(describe(*d.record), describe(*row.want)) << where;
    }
  }

  fs::path dir_;
};

// Pins down the parsing rules, apart from the checks that follow parsing. Parse errors end with
// status 2 and a line ahead of the usage; a request for help ends with status 0 and the usage
// alone; -version writes to standard output and needs no database paths.
TEST_F(SettingDecide, ParseOutcomesVersionAndHelp) {
  const std::string version = "korvel version " + std::string(korvel::setting::version);
  // One or two dashes are equal, three are bad syntax, and names are case-sensitive. A switch
  // takes a value only after "=", so in "-version false" the second word is positional and the
  // version is still printed. Arguments are read left to right and the first fault or help request
  // decides: "-x -h" is an error, "-h -x" is help. "-version -h" gives help because the version is
  // handled only after parsing has finished.
  const Row rows[] = {
      {{"-version"}, version, "", false, 0, {}},
      {{"--version=true", "-bind", ":1"}, version, "", false, 0, {}},
      {{"-version", "false"}, version, "", false, 0, {}},  // "false" is positional
      {{"-version=false", "-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"}, "", "", false, 0, record()},
      {{"-version=yes"}, "", "invalid boolean value \"yes\" for -version: parse error\n", true, 2, {}},
      {{"-x"}, "", "flag provided but not defined: -x\n", true, 2, {}},
      {{"--x=1"}, "", "flag provided but not defined: -x\n", true, 2, {}},
      {{"-Bind", ":9090"}, "", "flag provided but not defined: -Bind\n", true, 2, {}},
      {{"---bind"}, "", "bad flag syntax: ---bind\n", true, 2, {}},
      {{"-geoip2-city", "c", "-geoip2-asn", "a", "-bind"}, "", "flag needs an argument: -bind\n", true, 2, {}},
      {{"-version", "-x"}, "", "flag provided but not defined: -x\n", true, 2, {}},  // parse before checks
      {{"-x", "-h"}, "", "flag provided but not defined: -x\n", true, 2, {}},
      {{"-h"}, "", "", true, 0, {}},
      {{"-help"}, "", "", true, 0, {}},
      {{"--h"}, "", "", true, 0, {}},
      {{"--help"}, "", "", true, 0, {}},
      {{"-help=1"}, "", "", true, 0, {}},
      {{"-h", "-x"}, "", "", true, 0, {}},
      {{"-version", "-h"}, "", "", true, 0, {}},
  };
  for (const auto& row : rows) check(row);
}

// Covers what happens once parsing succeeded: failed checks answer on standard output with status
// 1, and accepted lines yield a record that holds each text as written.
TEST_F(SettingDecide, ChecksAndRecord) {
  // The checks run in a fixed order, and rows with two faults show it: missing databases are
  // reported before an incomplete TLS setup, and that before a bad template path. The leading "x"
  // ends flag parsing, so the database flags after it are never read and count as missing. A key
  // pair without -tls-bind is accepted and merely recorded.
  const Row rows[] = {
      {{}, mandatory, "", true, 1, {}},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"}, "", "", false, 0, record()},
      {{"-geoip2-city=", "-geoip2-asn", "a.mmdb"}, mandatory, "", true, 1, {}},
      {{"-geoip2-asn", "a.mmdb"}, mandatory, "", true, 1, {}},
      {{"x", "-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"}, mandatory, "", true, 1, {}},
      {{"-tls-bind", ":8443", "-tls-key", "k"}, mandatory, "", true, 1, {}},  // check order
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-tls-bind", ":8443", "-tls-crt", "c"},
       tls,
       "",
       true,
       1,
       {}},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-tls-bind", ":8443", "-tls-key", "k", "-template",
        "/nonexistent"},
       tls,
       "",
       true,
       1,
       {}},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-tls-bind", ":8443", "-tls-crt", "c", "-tls-key", "k"},
       "",
       "",
       false,
       0,
       record([](settings& s) { s.TLSAddress = ":8443", s.TLSCrtPath = "c", s.TLSKeyPath = "k"; })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-tls-crt", "c", "-tls-key", "k"},
       "",
       "",
       false,
       0,
       record([](settings& s) { s.TLSCrtPath = "c", s.TLSKeyPath = "k"; })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "--bind=:9090"}, "", "", false, 0, record([](settings& s) {
         // This row and the next two spell the same setting as "--bind=", "-bind=" and "-bind"
         // with a separate argument, and must give the same record.
         s.BindAddress = ":9090";
       })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-bind=:9090"}, "", "", false, 0, record([](settings& s) {
         s.BindAddress = ":9090";
       })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-bind", ":9090"}, "", "", false, 0, record([](settings& s) {
         s.BindAddress = ":9090";
       })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-bind="}, "", "", false, 0, record([](settings& s) {
         // An explicit empty value replaces the default :8080; it is not treated as if the flag
         // had been left out.
         s.BindAddress = "";
       })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-trusted-header", "-x"},
       "",
       "",
       false,
       0,
       record([](settings& s) { s.TrustedHeader = "-x"; })},
      {{"-geoip2-city", "first", "-geoip2-asn", "a.mmdb", "--geoip2-city", "c.mmdb"}, "", "", false, 0, record()},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-admin-bind", "127.0.0.1:9100"},
       "",
       "",
       false,
       0,
       record([](settings& s) { s.AdminAddress = "127.0.0.1:9100"; })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "--watch-databases"},
       "",
       "",
       false,
       0,
       record([](settings& s) { s.WatchDatabases = true; })},
      {{"-geoip2-city", " ./C.mmdb ", "-geoip2-asn", "a.mmdb", "-trusted-header", "x-real-ip"},
       "",
       "",
       false,
       0,
       record([](settings& s) { s.GeodbPath.City = " ./C.mmdb ", s.TrustedHeader = "x-real-ip"; })},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-trusted-proxies", "10.0.0.1, 192.168.0.0/16,2001:db8::/32",
        "-trusted-port-header", "x-real-port"},
       "",
       "",
       false,
       0,
       record([](settings& s) {
         // The list is kept with its space after the first comma, while parsing ignores that space
         // and finds three entries.
         s.TrustedProxies = "10.0.0.1, 192.168.0.0/16,2001:db8::/32";
         // describe prints only the number of parsed prefixes, so three default-made ones are
         // enough to stand for the expected list.
         s.TrustedProxyList.resize(3);
         s.TrustedPortHeader = "x-real-port";
       })},
  };
  for (const auto& row : rows) check(row);
}

// Each bad entry is named in the message, and the process ends with status 1.
TEST_F(SettingDecide, TrustedProxiesAreCheckedEntryByEntry) {
  const struct {
    std::string list, bad;
  } cases[] = {
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"10.0.0.1,proxy.example", "proxy.example"},
      {"10.0.0.1,,10.0.0.2", ""},
      {"::1/129", "::1/129"},
      {"10.0.0.0/8,", ""},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
  };
  for (const auto& c : cases) {
    // The entry stands in quotes so that an empty one remains visible in the message.
    const std::string message =
        "-trusted-proxies: \"" + c.bad + "\" is not an IP address or CIDR prefix (such as 10.0.0.0/8)\n\n";
    check({{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-trusted-proxies", c.list}, message, "", true, 1, {}});
  }
}

TEST_F(SettingDecide, TemplatePathMustNameANonDirectory) {
  // 5000 characters in a single path component exceed what Linux takes for a name or a path, so
  // the file status call fails with ENAMETOOLONG rather than finding the file absent.
  const std::string too_long(5000, 'a');
  // Links are followed: one to a file passes, one to a directory or to nothing fails. The check
  // asks only that the path exists and is not a directory, hence /dev/null passes. Any failure to
  // get the file status, such as ENOTDIR for a file used as a folder, leads to the same message as
  // a missing file.
  const struct {
    std::string path;
    bool passes;
  } cases[] = {
      {path("page.html"), true},  {path("link"), true},
      {"/dev/null", true},  // a device passes; readability is for the loader to find out
      {path("templates"), false}, {path("templates") + "/", false},
      {path("dirlink"), false},   {path("missing.html"), false},
      {path("dangling"), false},  {path("page.html") + "/x", false},  // ENOTDIR
      {too_long, false},                                              // ENAMETOOLONG
  };
  // The refusal quotes the path exactly as given, including a trailing slash or the whole 5000
  // characters.
  for (const auto& c : cases) {
    const auto edit = [&](settings& s) { s.TemplatePath = c.path; };
    if (c.passes)
      check({{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-template", c.path}, "", "", false, 0, record(edit)});
    else
      check({{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-template", c.path},
             c.path + " doesn't exist or it's not a file\n\n",
             "",
             true,
             1,
             {}});
  }
}

// Covers flags that shape the web answers. The helpers `accepted` and `refused` add the two
// mandatory database flags, so each case lists only what it is about.
TEST_F(SettingDecide, WebFlags) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"};
  const auto args = [&](std::vector<std::string> more) {
    // The mandatory flags go in front, and `more` is a copy of the caller's list, so it can be
    // changed here and returned.
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  const auto refused = [&](std::vector<std::string> more, const std::string& message) {
    check({args(std::move(more)), message + "\n\n", "", true, 1, {}});
  };
  const auto accepted = [&](std::vector<std::string> more, const std::function<void(settings&)>& edit) {
    check({args(std::move(more)), "", "", false, 0, record(edit)});
  };
  accepted({"-cors-origin", "*"}, [](settings& s) { s.CORSOrigin = "*"; });
  // The origin is recorded with its capital letter; it is checked but not normalised.
  accepted({"-cors-origin", "https://App.example:8443"},
           [](settings& s) { s.CORSOrigin = "https://App.example:8443"; });
  accepted({"-lookup"}, [](settings& s) { s.Lookup = true; });
  accepted({"-full-record"}, [](settings& s) { s.FullRecord = true; });
  accepted({"-localised-names"}, [](settings& s) { s.LocalisedNames = true; });
  accepted({"-ipv4-url", "http://v4.example.com:8080", "-ipv6-url", "https://v6.example.com/ip/"},
           [](settings& s) { s.IPv4URL = "http://v4.example.com:8080", s.IPv6URL = "https://v6.example.com/ip/"; });
  // An origin is a scheme and host with an optional port: a closing slash already makes it
  // something else. The word "null", a doubled star and a list of two origins are refused too.
  for (const char* bad : {"https://example.com/", "example.com", "null", "**", "https://a.example, https://b.example"})
    refused({"-cors-origin", bad},
            std::string("-cors-origin ") + bad + " is neither * nor an origin such as https://example.com");
  // Both URLs are first set to good values and then one is given again with a bad value. The last
  // occurrence wins, so the pair is complete and only the form of the named flag can be at fault;
  // without the good pair the rule about setting both might answer instead.
  for (const char* flag : {"-ipv4-url", "-ipv6-url"})
    for (const char* bad : {"v4.example.com", "ftp://v4.example.com", "http://v4.example.com/?x", "*"})
      refused({"-ipv4-url", "http://a.example", "-ipv6-url", "http://b.example", flag, bad},
              std::string(flag) + " " + bad + " is not an http or https URL such as https://example.com");
  refused({"-ipv4-url", "http://v4.example.com"}, "-ipv4-url and -ipv6-url go together: set both or neither");
  refused({"-ipv6-url", "http://v6.example.com"}, "-ipv4-url and -ipv6-url go together: set both or neither");
}

// Sizes are decimal digits with an optional k or K for 1024 bytes, from 0 up to and including
// 1024k.
TEST_F(SettingDecide, AccessLogBuffer) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-access-log-buffer"};
  // 64k is 64 * 1024 = 65536, and both 1024k and 1048576 hit the upper bound of 1 << 20, with
  // 1025k and 1048577 just past it. Leading zeros do not mean octal, so 007 is 7. Signs, spaces,
  // other suffixes and exponents are refused. The twenty nines do not fit in 64 bits and must be
  // refused, not wrapped to a small number.
  const struct {
    const char* text;
    std::size_t bytes;  // 0 with `refused`
    bool refused;
  } rows[] = {
      {"0", 0, false},
      {"65536", 65536, false},
      {"64k", 65536, false},
      {"64K", 65536, false},
      {"1024k", 1 << 20, false},
      {"1048576", 1 << 20, false},
      {"0k", 0, false},
      {"007", 7, false},
      {"1025k", 0, true},
      {"1048577", 0, true},
      {"", 0, true},
      {"k", 0, true},
      {"-1", 0, true},
      {"+5", 0, true},
      {" 5", 0, true},
      {"5 ", 0, true},
      {"5kb", 0, true},
      {"5m", 0, true},
      {"0x10", 0, true},
      {"1e3", 0, true},
      {"99999999999999999999", 0, true},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = base;
    args.emplace_back(row.text);
    if (row.refused)
      check({args,
             std::string("-access-log-buffer ") + row.text +
                 " is not a size from 0 to 1024k bytes, such as 65536 or 64k\n\n",
             "",
             true,
             1,
             {}});
    else
      check({args, "", "", false, 0, record([&](settings& s) {
               // The record holds the size both as typed and in bytes, so 64k and 65536 give
               // different records with the same byte count.
               s.AccessLogBuffer = row.text;
               s.AccessLogBufferBytes = row.bytes;
             })});
  }
}

// Batching and a buffer exclude each other, but only when the buffer has a size: what counts is
// the parsed number of bytes, not whether the flag was given.
TEST_F(SettingDecide, AccessLogBatch) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-access-log-batch"};
  check({base, "", "", false, 0, record([](settings& s) { s.AccessLogBatch = true; })});
  // "0k" is also zero bytes, so it goes together with batching just as "0" does.
  // AccessLogBufferBytes needs no edit, as its default is 0.
  for (const char* buffer : {"0", "0k"}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"-access-log-buffer", buffer});
    check({args, "", "", false, 0, record([&](settings& s) {
             s.AccessLogBatch = true;
             s.AccessLogBuffer = buffer;
           })});
  }
  // 64k is a valid buffer by itself, so the refusal can come only from the combination.
  std::vector<std::string> both = base;
  both.insert(both.end(), {"-access-log-buffer", "64k"});
  check({both, "-access-log-batch and -access-log-buffer exclude each other: set one of them\n\n", "", true, 1, {}});
}

// A plain decimal count from 0 to 65536. Unlike the buffer size it takes no suffix, which is why
// 1k is among the refused values.
TEST_F(SettingDecide, LookupCache) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-lookup-cache"};
  // The first pair spells out its type so that the braced ones after it can take the same type.
  // "0100" is read as decimal 100, not as octal 64, and the record keeps the leading zero in the
  // text.
  for (const auto& [text, entries] :
       {std::pair<const char*, std::size_t>{"0", 0}, {"1", 1}, {"65536", 65536}, {"0100", 100}}) {
    std::vector<std::string> args = base;
    args.emplace_back(text);
    check({args, "", "", false, 0, record([&](settings& s) {
             s.LookupCache = text;
             s.LookupCacheEntries = entries;
           })});
  }
  for (const char* bad : {"65537", "", "1k", "-1", "+1", " 1", "1.5", "0x10", "99999999999999999999"}) {
    std::vector<std::string> args = base;
    args.emplace_back(bad);
    check({args,
           std::string("-lookup-cache ") + bad + " is not a count of entries from 0 to 65536\n\n",
           "",
           true,
           1,
           {}});
  }
}

// Covers -reverse-dns and the three flags that refine it: their defaults, their ranges, and that
// they are refused without it.
TEST_F(SettingDecide, ReverseDNS) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // With the switch alone the record keeps its defaults: 300 ms to wait, 4096 cached names and no
  // name server.
  check({with({"-reverse-dns"}), "", "", false, 0, record([](settings& s) { s.ReverseDNS = true; })});
  // Timeouts are compared in milliseconds, so "2s" must become 2000 and "10000ms" must pass as
  // exactly the 10 s limit. A server without a port gets 53, and an IPv6 address is put in
  // brackets and into its short lower-case form: "[2001:DB8:0::53]:5353" becomes
  // "[2001:db8::53]:5353". An IPv6 address without brackets is taken whole as the address, never
  // split at its last colon.
  const struct {
    std::vector<std::string> more;
    std::chrono::milliseconds timeout;
    std::size_t entries;
    std::string server;  // as c-ares is given it
  } good[] = {
      {{"-reverse-dns-timeout", "1ms"}, std::chrono::milliseconds(1), 4096, ""},
      {{"-reverse-dns-timeout", "2s", "-reverse-dns-cache", "0"}, std::chrono::seconds(2), 0, ""},
      {{"-reverse-dns-timeout", "10000ms", "-reverse-dns-cache", "1048576"}, std::chrono::seconds(10), 1 << 20, ""},
      {{"-dns-server", "192.0.2.53"}, std::chrono::milliseconds(300), 4096, "192.0.2.53:53"},
      {{"-dns-server", "127.0.0.1:5353"}, std::chrono::milliseconds(300), 4096, "127.0.0.1:5353"},
      {{"-dns-server", "[2001:DB8:0::53]:5353"}, std::chrono::milliseconds(300), 4096, "[2001:db8::53]:5353"},
      {{"-dns-server", "2001:db8::53"}, std::chrono::milliseconds(300), 4096, "[2001:db8::53]:53"},
      {{"-dns-server", "[::1]"}, std::chrono::milliseconds(300), 4096, "[::1]:53"},
  };
  for (const auto& row : good) {
    std::vector<std::string> more = {"-reverse-dns"};
    more.insert(more.end(), row.more.begin(), row.more.end());
    check({with(more), "", "", false, 0, record([&](settings& s) {
             s.ReverseDNS = true;
             // `more` holds flags and values in turn, so the loop goes in steps of two and copies
             // each value, as typed, into the text field of its flag. The parsed fields are set
             // from the row afterwards; they are spelled out there, not worked out from the texts.
             for (std::size_t i = 0; i + 1 < row.more.size(); i += 2) {
               if (row.more[i] == "-reverse-dns-timeout") s.ReverseDNSTimeout = row.more[i + 1];
               if (row.more[i] == "-reverse-dns-cache") s.ReverseDNSCache = row.more[i + 1];
               if (row.more[i] == "-dns-server") s.DNSServer = row.more[i + 1];
             }
             s.ReverseDNSTimeoutDuration = row.timeout;
             s.ReverseDNSCacheEntries = row.entries;
             s.DNSServerAddress = row.server;
           })});
  }
  const auto refused = [&](std::vector<std::string> more, const std::string& message) {
    check({with(std::move(more)), message + "\n\n", "", true, 1, {}});
  };
  // "1" is neither a valid timeout, having no unit, nor an IP address. Still the answer names the
  // missing -reverse-dns, so that dependency is checked before the values are.
  for (const char* flag : {"-reverse-dns-timeout", "-reverse-dns-cache", "-dns-server"})
    refused({flag, "1"}, "-reverse-dns-timeout, -reverse-dns-cache and -dns-server need -reverse-dns");
  // The unit is required and is either ms or s, the number is whole, and no space may stand
  // between them. 0ms lies below the range; 10001ms and 11s lie above it.
  for (const char* bad : {"0ms", "11s", "10001ms", "300", "1.5s", "ms", "-1s", "1m", "300 ms"})
    refused({"-reverse-dns", "-reverse-dns-timeout", bad},
            std::string("-reverse-dns-timeout ") + bad + " is not a duration from 1ms to 10s, such as 300ms or 2s");
  // The limit is 1 << 20 = 1048576, so the first value is one too many; an empty value does not
  // fall back to the default.
  for (const char* bad : {"1048577", "-1", "4k", ""})
    refused({"-reverse-dns", "-reverse-dns-cache", bad},
            std::string("-reverse-dns-cache ") + bad + " is not a count of entries from 0 to 1048576");
  // Host names are refused, since the server must be an IP address. Ports run from 1 to 65535
  // without a leading zero, and a colon must be followed by one. Brackets are for IPv6 only, must
  // be closed, and may be followed by nothing but a colon and port.
  for (const char* bad : {"dns.example", "192.0.2.53:0", "192.0.2.53:65536", "192.0.2.53:", "[192.0.2.53]:53",
                          "[2001:db8::53", "[2001:db8::53]53", "192.0.2.53:053", "fe80::1%eth0"})
    refused({"-reverse-dns", "-dns-server", bad},
            std::string("-dns-server ") + bad +
                " is not an IP address with an optional port, such as 192.0.2.53, 192.0.2.53:5353 or "
                "[2001:db8::53]:53");
}

// Accepts 0 to 1024 without a suffix. For 0 the record holds 0 as well: decide does not turn it
// into a number of CPUs.
TEST_F(SettingDecide, Workers) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-workers"};
  for (const auto& [text, count] : {std::pair<const char*, std::size_t>{"0", 0}, {"1", 1}, {"1024", 1024}}) {
    std::vector<std::string> args = base;
    args.emplace_back(text);
    check({args, "", "", false, 0, record([&](settings& s) {
             s.Workers = text;
             s.WorkerCount = count;
           })});
  }
  for (const char* bad : {"1025", "", "-1", "2k", "four"}) {
    std::vector<std::string> args = base;
    args.emplace_back(bad);
    check({args, std::string("-workers ") + bad + " is not a count of threads from 0 to 1024\n\n", "", true, 1, {}});
  }
}

// Three forms are accepted: the word auto, a plain 0, and a size from 1m to 1024g with an optional
// k, m or g in either case.
TEST_F(SettingDecide, H2HeldMemoryLimit) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-h2-held-memory-limit"};
  // "auto" and "0" both leave the byte count at 0, so only the flag tells "to be worked out later"
  // from "no bound". The larger shifts start from std::size_t because 2 << 30 and 1 << 40 do not
  // fit in an int, while 512 << 20 = 536870912 does.
  const struct {
    const char* text;
    std::size_t bytes;
    bool automatic;
  } rows[] = {
      {"auto", 0, true},
      {"0", 0, false},
      {"1m", 1 << 20, false},
      {"1024k", 1 << 20, false},
      {"512M", 512 << 20, false},
      {"2g", std::size_t{2} << 30, false},
      {"1024G", std::size_t{1} << 40, false},
      {"1048576", 1 << 20, false},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = base;
    args.emplace_back(row.text);
    check({args, "", "", false, 0, record([&](settings& s) {
             s.H2HeldMemoryLimit = row.text;
             s.H2HeldMemoryLimitBytes = row.bytes;
             s.H2HeldMemoryAuto = row.automatic;
           })});
  }
  // 1023k and 1048575 lie just below the smallest size, 1m = 1048576, although 0 is allowed; 1025g
  // is just above the largest. The word auto must be in lower case. 99999999999g has digits that
  // fit in 64 bits but overflows once multiplied by 1 << 30, so the range has to hold for the
  // product as well.
  for (const char* bad : {"", "1023k", "1048575", "1025g", "1t", "AUTO", "-1", "1.5g", "g", "2gb", "99999999999g"}) {
    std::vector<std::string> args = base;
    args.emplace_back(bad);
    check({args,
           std::string("-h2-held-memory-limit ") + bad +
               " is not auto, 0 or a size from 1m to 1024g bytes, such as 512m or 2g\n\n",
           "",
           true,
           1,
           {}});
  }
}

// The total cap and the cap per client follow the same rule, a count from 0 to 10000000, and are
// recorded separately as text and number.
TEST_F(SettingDecide, ConnectionCaps) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"};
  auto with = [&base](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  check({with({"-max-connections", "10000000", "-max-connections-per-client", "1"}), "", "", false, 0,
         record([](settings& s) {
           s.MaxConnections = "10000000";
           s.MaxConnectionCount = 10'000'000;
           s.MaxConnectionsPerClient = "1";
           s.MaxClientConnectionCount = 1;
         })});
  // Each bad value is tried with both flags, which shows that the message names the flag that was
  // wrong and not the other one.
  for (const char* flag : {"-max-connections", "-max-connections-per-client"})
    for (const char* bad : {"10000001", "", "-1", "1k", "ten"})
      check({with({flag, bad}),
             std::string(flag) + " " + bad + " is not a count of connections from 0 to 10000000\n\n",
             "",
             true,
             1,
             {}});
}

// Added fields may repeat, and their order on the command line is the order in the record; one bad
// field refuses the whole command line.
TEST_F(SettingDecide, ResponseHeadersAreKeptInOrderOrRefused) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"};
  std::vector<std::string> args = base;
  // "Vary" comes twice with another field between, so merging or sorting the fields would show up
  // in the comparison.
  for (const char* f : {"Vary: User-Agent", "Cache-Control:no-store", "Vary: Accept"})
    args.insert(args.end(), {"-response-header", f});
  check({args, "", "", false, 0, record([](settings& s) {
           s.ResponseHeaders = {"Vary: User-Agent", "Cache-Control:no-store", "Vary: Accept"};
           // The name is what stands before the colon, and the space after the colon is optional
           // and not part of the value: "Cache-Control:no-store" and "Vary: Accept" are both split
           // properly.
           s.ResponseHeaderFields = {{"Vary", "User-Agent"}, {"Cache-Control", "no-store"}, {"Vary", "Accept"}};
         })});
  args = base;
  // The value carries a carriage return and a newline, which in an answer would begin a second
  // field. It is refused although the field before it is good, and the message shows the two bytes
  // as \r and \n so that it remains on one line.
  args.insert(args.end(), {"-response-header", "Vary: User-Agent", "-response-header", "X-A: b\r\nX-B: c"});
  check({args, "-response-header \"X-A: b\\r\\nX-B: c\": the value holds a control byte\n\n", "", true, 1, {}});
}

// Covers the rate with its four companion flags: defaults, values derived from the texts, ranges,
// and the need for -rate-limit itself.
TEST_F(SettingDecide, RateLimitFlags) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  check({with({"-rate-limit", "600/m"}), "", "", false, 0, record([](settings& s) {
           s.RateLimit = "600/m";
           // Members go by position: rate, burst, table size, IPv6 prefix length, exempt list.
           // 600/m becomes 600 requests in 60 seconds, and since the burst was left at "0" it
           // takes the rate's count, 600.
           s.RateLimitSettings = {{600, 60}, 600, 100000, 64, {}};
         })});
  check({with({"-rate-limit", "20/s", "-rate-limit-burst", "40", "-rate-limit-ipv6-prefix", "128", "-rate-limit-exempt",
               "10.0.0.0/8, ::1", "-rate-limit-table", "64"}),
         "", "", false, 0, record([](settings& s) {
           s.RateLimit = "20/s";
           s.RateLimitBurst = "40";
           s.RateLimitIPv6Prefix = "128";
           s.RateLimitExempt = "10.0.0.0/8, ::1";
           s.RateLimitTable = "64";
           // Table size 64 comes before prefix length 128, the reverse of the order in which
           // describe prints them. The two default-made prefixes stand for the two exempt entries,
           // of which only the number is compared.
           s.RateLimitSettings = {{20, 1}, 40, 64, 128, {{}, {}}};
         })});
  // Apart from the first two and the last, the rows carry a valid rate, so that the companion flag
  // is the only fault. The numbers sit one step outside their ranges: 1000001 for the burst, 0 and
  // 129 for the prefix, 63 for the table. The last row gives a valid burst without a rate, which
  // is refused because it would have no effect.
  const struct {
    std::vector<std::string> extra;
    std::string message;
  } faults[] = {
      {{"-rate-limit", "20"}, "-rate-limit 20 is not a rate such as 20/s, 600/m or 100/h (1 to 1000000000)"},
      {{"-rate-limit", "0/s"}, "-rate-limit 0/s is not a rate such as 20/s, 600/m or 100/h (1 to 1000000000)"},
      {{"-rate-limit", "1/s", "-rate-limit-burst", "1000001"},
       "-rate-limit-burst 1000001 is not a count from 0 to 1000000"},
      {{"-rate-limit", "1/s", "-rate-limit-ipv6-prefix", "0"},
       "-rate-limit-ipv6-prefix 0 is not a prefix length from 1 to 128"},
      {{"-rate-limit", "1/s", "-rate-limit-ipv6-prefix", "129"},
       "-rate-limit-ipv6-prefix 129 is not a prefix length from 1 to 128"},
      {{"-rate-limit", "1/s", "-rate-limit-table", "63"},
       "-rate-limit-table 63 is not a count of clients from 64 to 10000000"},
      {{"-rate-limit", "1/s", "-rate-limit-exempt", "10.0.0.0/8,bad"},
       "-rate-limit-exempt: \"bad\" is not an IP address or CIDR prefix (such as 10.0.0.0/8)"},
      {{"-rate-limit-burst", "5"},
       "-rate-limit-burst, -rate-limit-ipv6-prefix, -rate-limit-exempt and -rate-limit-table need -rate-limit"},
  };
  for (const auto& f : faults) check({with(f.extra), f.message + "\n\n", "", true, 1, {}});
}

// Covers the log's destination, line format and address shortening. The path is recorded without
// being opened, so /var/log/korvel need not exist where the tests run.
TEST_F(SettingDecide, AccessLogFlags) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb"};
  auto with = [&base](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  check({with({"-access-log", "/var/log/korvel/access.log", "-access-log-format", "json", "-access-log-anonymize"}), "",
         "", false, 0, record([](settings& s) {
           s.AccessLogPath = "/var/log/korvel/access.log";
           s.AccessLogFormat = "json";
           s.AccessLogAnonymize = true;
         })});
  // Giving the default explicitly must yield the same record as leaving the flag out, hence the
  // edit that changes nothing.
  check({with({"-access-log-format", "text"}), "", "", false, 0, record([](settings&) {})});
  // The two words are matched exactly; capital letters are refused, and an empty value does not
  // mean text.
  for (const char* bad : {"", "JSON", "combined"})
    check({with({"-access-log-format", bad}),
           std::string("-access-log-format ") + bad + " is neither text nor json\n\n",
           "",
           true,
           1,
           {}});
}

// Only the exact words exit and keep are accepted, and the switch derived from them is true just
// for keep.
TEST_F(SettingDecide, ReloadFailure) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-reload-failure"};
  std::vector<std::string> args = base;
  args.push_back("keep");
  check({args, "", "", false, 0, record([](settings& s) {
           s.ReloadFailure = "keep";
           s.KeepOnReloadFailure = true;
         })});
  // The value is the last argument, so replacing it reuses the same list for each case.
  args.back() = "exit";
  check({args, "", "", false, 0, record([](settings& s) { s.ReloadFailure = "exit"; })});
  for (const char* bad : {"", "Keep", "ignore"}) {
    args.back() = bad;
    check({args, std::string("-reload-failure ") + bad + " is neither exit nor keep\n\n", "", true, 1, {}});
  }
}

// decide looks at the folder during start-up, so a wrong path ends the process at once with the
// system's reason in the message.
TEST_F(SettingDecide, DatabaseCopyDirMustKeepUnnamedFiles) {
  // The folder lies outside dir_, so TearDown does not reach it and the test removes it itself at
  // the end. create_directories accepts one that is already there.
  const std::string folder = ::testing::TempDir() + "korvel-copies";
  std::filesystem::create_directories(folder);
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-database-copy-dir"};
  std::vector<std::string> args = base;
  args.push_back(folder);
  check({args, "", "", false, 0, record([&](settings& s) { s.DatabaseCopyDir = folder; })});
  const std::string file = folder + "/file";
  std::ofstream(file) << "x";
  // The two reasons are the system's texts for ENOENT and ENOTDIR: a path that does not exist, and
  // one that names an ordinary file.
  for (const auto& [dir, reason] :
       {std::pair<std::string, const char*>{folder + "/missing", "No such file or directory"},
        {file, "Not a directory"}}) {
    args = base;
    args.push_back(dir);
    check({args, "-database-copy-dir " + dir + " cannot keep unnamed files: " + reason + "\n\n", "", true, 1, {}});
  }
  std::filesystem::remove_all(folder);
}

// Calls decide directly, because check always puts "korvel" in front and so cannot show an empty
// vector or another program name.
TEST(SettingDecideArgv, ProgramNameHeadsTheUsage) {
  const std::vector<std::string_view> none;
  // An empty vector counts as the name "korvel" without arguments, so it fails the check for the
  // database paths and the usage has its normal heading.
  const auto empty = korvel::setting::decide(none);
  EXPECT_EQ(empty.out, mandatory);
  EXPECT_EQ(empty.err, usage_text);
  const std::vector<std::string_view> argv{"./bin/korvel x", "-h"};
  // The program name is used as it stands, with its folder and its space. substr(17) drops "Usage
  // of korvel:" and its newline, so that only the heading differs from usage_text.
  EXPECT_EQ(korvel::setting::decide(argv).err, "Usage of ./bin/korvel x:\n" + usage_text.substr(17));
}

// The real process: Setup writes the decision's texts to the real streams and ends
// with its status, or publishes the record.
TEST(SettingSetup, WritesStreamsAndExits) {
  const fs::path dir = makeTempDir("setting_probe");
  ASSERT_FALSE(dir.empty());
  // One case for each way start-up can end: version text with status 0, usage with status 0, a
  // parse error with status 2, a failed check with status 1, and a published record that the probe
  // prints.
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"-help"},
      {"-geoip2-city", "c", "-bind"},
      {},
      {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-bind", ":9090"},
  };
  for (const auto& args : cases) {
    // The probe's path is the program name here and for decide below, so the usage heading is the
    // same on both sides.
    std::vector<std::string> argv_text{SETTING_PROBE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // posix_spawn wants pointers to writable characters and a null pointer at the end. These
    // pointers reach into argv_text, which must not change until the process has been spawned.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output and error go to files, so nobody has to drain a pipe while it
    // runs. O_TRUNC is needed because the same two files serve each case; a shorter output would
    // otherwise keep the tail of the previous one.
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the value for
    // success.
    ASSERT_EQ(posix_spawn(&pid, SETTING_PROBE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit; a child ended by a signal must fail here
    // instead of being compared by a meaningless number.
    ASSERT_TRUE(WIFEXITED(wstatus));

    const auto read = [&](const char* name) {
      std::ifstream in(dir / name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The expectation comes from decide on the same arguments, so what is tested is that Setup
    // carries out the decision: its texts on the right streams and its status. When a record is
    // set, standard output holds the probe's print of it, which must equal describe, and standard
    // error stays empty.
    const auto want = korvel::setting::decide(views(argv_text));
    const std::string where = testing::PrintToString(args);
    EXPECT_EQ(WEXITSTATUS(wstatus), want.exit_status) << where;
    EXPECT_EQ(read("out"), want.record ? describe(*want.record) : want.out) << where;
    EXPECT_EQ(read("err"), want.err) << where;
  }
  fs::remove_all(dir);
}

}  // namespace

// Stands after the unnamed namespace has closed; the fixture, Row and record() are still visible
// because it is the same translation unit. An empty policy is accepted and equals the default
// record.
TEST_F(SettingDecide, TLSPolicy) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-tls-policy"};
  auto with = [&](std::string policy) {
    std::vector<std::string> args = base;
    args.push_back(policy);
    return args;
  };
  const Row rows[] = {
      {with("intermediate"), "", "", false, 0, record([](settings& s) { s.TLSPolicy = "intermediate"; })},
      {with(""), "", "", false, 0, record()},
      {with("modern"),
       "-tls-policy modern is not intermediate (nor empty, for OpenSSL's defaults)\n\n",
       "",
       true,
       1,
       {}},
  };
  for (const auto& row : rows) check(row);
}

// Covers automatic certificates: which flags must come together, which exclude each other, and how
// the names are parsed.
TEST_F(SettingDecide, ACMEFlags) {
  const std::vector<std::string> base = {"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-tls-bind", ":8443"};
  // page.html holds no certificate, yet it passes as a roots file: at this stage the file only has
  // to be there, and its contents are not examined.
  const std::string roots = path("page.html");
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The first and third names differ only in case, so that lower-casing and the removal of
  // duplicates are tested together.
  const std::vector<std::string> ok = {"-acme-domains", "A.example.com,b.example.com,a.example.com", "-acme-agree-tos",
                                       "-acme-dir", "/var/lib/korvel"};
  const auto acme = [&](std::function<void(settings&)> more = {}) {
    return record([&](settings& s) {
      s.TLSAddress = ":8443";
      s.ACMEDomains = "A.example.com,b.example.com,a.example.com";
      // The three names become two: they are lowered first, after which the third equals the first
      // and is dropped, and the others keep their order. ACMEDomains still holds the text as
      // typed.
      s.ACMEDomainList = {"a.example.com", "b.example.com"};
      s.ACMEAgreeTOS = true;
      s.ACMEDir = "/var/lib/korvel";
      if (more) more(s);
    });
  };
  // Adds to a complete, valid set of flags, so a row brings in exactly one fault. A repeated flag
  // overrides the earlier one, which is how the rows below replace the list of names.
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> args = with(ok);
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The rows that drop a flag use `with` or spell out the line, since `plus` would supply it.
  // Names are refused when they are empty, have a single label such as localhost, start with a
  // hyphen or contain a wildcard. The http-01 row has to pass an empty -bind, because leaving the
  // flag out would give :8080 and satisfy the check.
  const Row rows[] = {
      {with(ok), "", "", false, 0, acme()},
      {plus({"-acme-challenge", "http-01", "-acme-email", "ops@example.com", "-acme-ca-roots", roots, "-acme-directory",
             "https://127.0.0.1:14000/dir"}),
       "", "", false, 0, acme([&](settings& s) {
         s.ACMEChallenge = "http-01";
         s.ACMEEmail = "ops@example.com";
         s.ACMECARoots = roots;
         s.ACMEDirectory = "https://127.0.0.1:14000/dir";
       })},
      {plus({"-tls-crt", "c.pem", "-tls-key", "k.pem"}),
       "-acme-domains and -tls-crt or -tls-key exclude each other: korvel obtains the certificate itself\n\n",
       "",
       true,
       1,
       {}},
      {{"-geoip2-city", "c.mmdb", "-geoip2-asn", "a.mmdb", "-acme-domains", "a.example.com"},
       "-acme-domains needs -tls-bind, where the certificate is served\n\n",
       "",
       true,
       1,
       {}},
      {with({"-acme-domains", "a.example.com", "-acme-dir", "d"}),
       "-acme-domains needs -acme-agree-tos: the ACME CA asks to agree to its terms of service\n\n",
       "",
       true,
       1,
       {}},
      {with({"-acme-domains", "a.example.com", "-acme-agree-tos"}),
       "-acme-domains needs -acme-dir, where the account and the certificate are kept\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-domains", "a.example.com,*.example.com"}),
       "-acme-domains: \"*.example.com\" is not a DNS name such as example.com (wildcards are not served)\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-domains", "a.example.com,"}),
       "-acme-domains: \"\" is not a DNS name such as example.com (wildcards are not served)\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-domains", "localhost"}),
       "-acme-domains: \"localhost\" is not a DNS name such as example.com (wildcards are not served)\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-domains", "-a.example.com"}),
       "-acme-domains: \"-a.example.com\" is not a DNS name such as example.com (wildcards are not served)\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-directory", "http://ca.example/dir"}),
       "-acme-directory http://ca.example/dir is not an https URL\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-challenge", "dns-01"}),
       "-acme-challenge dns-01 is neither tls-alpn-01 nor http-01\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-challenge", "http-01", "-bind", ""}),
       "-acme-challenge http-01 needs -bind, where the CA fetches the token\n\n",
       "",
       true,
       1,
       {}},
      {plus({"-acme-ca-roots", path("none.pem")}),
       "-acme-ca-roots " + path("none.pem") + " cannot be read: No such file or directory\n\n",
       "",
       true,
       1,
       {}},
  };
  for (const auto& row : rows) check(row);
}
