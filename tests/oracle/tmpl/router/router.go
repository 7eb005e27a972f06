// Package router holds the page's data record with the Go types its fields have, in a
// package of that name so that fmt names the record as korvel does.
package router

// JSONResponse is the record a page template renders.
type JSONResponse struct {
	IP              string
	IPVersion       uint8
	ClientPort      string
	Country         string
	CountryCode     string
	City            string
	Latitude        float64
	Longitude       float64
	PostalCode      string
	TimeZone        string
	ASN             uint64
	ASNOrganization string
	Host            string
	Headers         map[string][]string
}
