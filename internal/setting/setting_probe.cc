// Runs Setup on its own command line and, when start-up may go on, prints the
// published record, one field a line, so tests can check the real streams and exit
// status.
#include <cstdio>

#include "internal/setting/setting.h"

// Setup does not come back when start-up must stop: it has then written its texts and ended the
// process with the decided status. The printing below therefore runs just for an accepted command
// line, and a refused one shows nothing but Setup's own output.
int main(int argc, char** argv) {
  korvel::setting::Setup(argc, argv);
  // Setup returned, so appSettings has been published and can be dereferenced without a null
  // check.
  const auto& s = *korvel::setting::appSettings;
  // Order and spelling must equal those of describe in setting_test.cc, because the test compares
  // this output with it byte for byte; a field added to one goes to the same place in the other.
  // The timeouts are nanosecond counts, so the default of 10 s prints as 10000000000.
  std::printf("%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%lld\n%lld\n", s.GeodbPath.City.c_str(), s.GeodbPath.ASN.c_str(),
              s.TemplatePath.c_str(), s.BindAddress.c_str(), s.TLSAddress.c_str(), s.TLSCrtPath.c_str(),
              s.TLSKeyPath.c_str(), s.TLSPolicy.c_str(), s.TrustedHeader.c_str(),
              static_cast<long long>(s.Server.ReadTimeout.count()),
              static_cast<long long>(s.Server.WriteTimeout.count()));
  std::printf("%s\n", s.AdminAddress.c_str());
  std::printf("%d\n", s.WatchDatabases ? 1 : 0);
  std::printf("%s\n%s\n%s\n%d\n", s.CORSOrigin.c_str(), s.IPv4URL.c_str(), s.IPv6URL.c_str(), s.Lookup ? 1 : 0);
  std::printf("%s\n%zu\n", s.AccessLogBuffer.c_str(), s.AccessLogBufferBytes);
  std::printf("%s\n%s\n%zu\n", s.TrustedPortHeader.c_str(), s.TrustedProxies.c_str(), s.TrustedProxyList.size());
  std::printf("%s\n%zu\n", s.LookupCache.c_str(), s.LookupCacheEntries);
  std::printf("%s\n", s.DatabaseCopyDir.c_str());
  std::printf("%s\n", s.ACMEDomains.c_str());
  for (const auto& name : s.ACMEDomainList) std::printf("%s,", name.c_str());
  // The leading newline ends the line of names, so an empty list still prints one empty line.
  std::printf("\n%s\n%s\n%s\n%s\n%s\n%d\n", s.ACMEDirectory.c_str(), s.ACMEEmail.c_str(), s.ACMEDir.c_str(),
              s.ACMECARoots.c_str(), s.ACMEChallenge.c_str(), s.ACMEAgreeTOS);
  for (const auto& f : s.ResponseHeaderFields) std::printf("%s: %s\n", f.name.c_str(), f.value.c_str());
  const auto& r = s.RateLimitSettings;
  std::printf("%s %s %s %s %s\n", s.RateLimit.c_str(), s.RateLimitBurst.c_str(), s.RateLimitIPv6Prefix.c_str(),
              s.RateLimitExempt.c_str(), s.RateLimitTable.c_str());
  // The casts make the arguments fit %llu whatever integer types the fields have. With the other
  // limits at their defaults, 600/m prints as "600/60 600 64 100000 0".
  std::printf("%llu/%llu %llu %d %zu %zu\n", static_cast<unsigned long long>(r.rate.count),
              static_cast<unsigned long long>(r.rate.period_seconds), static_cast<unsigned long long>(r.burst),
              r.ipv6_prefix, r.table, r.exempt.size());
  std::printf("%s %d\n", s.ReloadFailure.c_str(), s.KeepOnReloadFailure ? 1 : 0);
  std::printf("%s %s %d %d\n", s.AccessLogPath.c_str(), s.AccessLogFormat.c_str(), s.AccessLogAnonymize ? 1 : 0,
              s.AccessLogBatch ? 1 : 0);
  std::printf("%s %zu\n", s.Workers.c_str(), s.WorkerCount);
  std::printf("%s %zu %d\n", s.H2HeldMemoryLimit.c_str(), s.H2HeldMemoryLimitBytes, s.H2HeldMemoryAuto ? 1 : 0);
  std::printf("%s %zu %s %zu\n", s.MaxConnections.c_str(), s.MaxConnectionCount, s.MaxConnectionsPerClient.c_str(),
              s.MaxClientConnectionCount);
  std::printf("%d %s %lld %s %zu %s %s\n", s.ReverseDNS, s.ReverseDNSTimeout.c_str(),
              static_cast<long long>(s.ReverseDNSTimeoutDuration.count()), s.ReverseDNSCache.c_str(),
              s.ReverseDNSCacheEntries, s.DNSServer.c_str(), s.DNSServerAddress.c_str());
  return 0;
}
