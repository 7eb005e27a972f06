// The built-in page template, installed as "home" when no template file is given.
#pragma once

namespace korvel::router {

inline constexpr const char* homePage = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>korvel</title>
</head>
<body>
<h1>korvel</h1>
<hr>
<h2>Your IPv{{ .IPVersion }} address is: {{ .IP }}</h2>
<table>
<tr><td>Client Port</td><td>{{ .ClientPort }}</td></tr>
{{- if .Hostname }}
<tr><td>Host Name</td><td>{{ .Hostname }}{{ if not .HostnameConfirmed }} (not confirmed){{ end }}</td></tr>
{{- end }}
<tr><td>Host</td><td>{{ .Host }}</td></tr>
</table>
<h3>Geolocation</h3>
<table>
<tr><td>Country</td><td>{{ .Country }}</td></tr>
<tr><td>Country Code</td><td>{{ .CountryCode }}</td></tr>
<tr><td>City</td><td>{{ .City }}</td></tr>
<tr><td>Latitude</td><td>{{ .Latitude }}</td></tr>
<tr><td>Longitude</td><td>{{ .Longitude }}</td></tr>
<tr><td>Postal Code</td><td>{{ .PostalCode }}</td></tr>
<tr><td>Time Zone</td><td>{{ .TimeZone }}</td></tr>
</table>
<h3>Autonomous System</h3>
<table>
<tr><td>ASN</td><td>{{ .ASN }}</td></tr>
<tr><td>ASN Organization</td><td>{{ .ASNOrganization }}</td></tr>
</table>
<h3>Headers</h3>
<table>
{{- range $key, $value := .Headers }}
{{- range $content := $value }}
<tr><td>{{ $key }}</td><td>{{ $content }}</td></tr>
{{- end}}
{{- end }}
</table>
</body>
</html>
)";

// Added to the built-in page before "</body>" when both family URLs are set: the
// browser asks the other family's name for /json and shows that address, or after 3 s
// that the family cannot be reached. The URLs reach the script as JS string literals
// through the escaper, and the answer only as text content.
inline constexpr const char* otherFamilySection = R"(<h2 id="other-family"></h2>
<script>
(function () {
  var own = {{ .IPVersion }}, other = own === 4 ? 6 : 4;
  var base = other === 6 ? {{ .IPv6URL }} : {{ .IPv4URL }};
  if (base.endsWith("/")) base = base.slice(0, -1);
  var line = document.getElementById("other-family");
  line.textContent = "Looking for your IPv" + other + " address\u2026";
  var stop = new AbortController();
  var timer = setTimeout(function () { stop.abort(); }, 3000);
  fetch(base + "/json", {signal: stop.signal, cache: "no-store", credentials: "omit"})
    .then(function (r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); })
    .then(function (j) { line.textContent = "Your IPv" + j.ip_version + " address is: " + j.ip; })
    .catch(function () { line.textContent = "no IPv" + other + " connectivity"; })
    .finally(function () { clearTimeout(timer); });
})();
</script>
)";

}  // namespace korvel::router
