// Oracle for the template engine's differential test: runs templates through Go's
// text/template and html/template.
//
// Input, one case per line: "<mode> <template as hex> <data as JSON>", where mode is
// "html" or "text" and a JSON string "hex:<hex>" stands for those raw bytes; a mode
// with the suffix "/page" reads the data into the page's typed record instead
// (router.JSONResponse). Output, one line per case: "<output as hex> <error message
// as hex>" (either may be empty, written as "-").
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	htmltemplate "html/template"
	"io"
	"os"
	"strings"
	texttemplate "text/template"

	"korvel/tests/oracle/tmpl/router"
)

func decode(v any) any {
	switch x := v.(type) {
	case string:
		if strings.HasPrefix(x, "hex:") {
			b, err := hex.DecodeString(x[4:])
			if err == nil {
				return string(b)
			}
		}
		return x
	case []any:
		for i := range x {
			x[i] = decode(x[i])
		}
	case map[string]any:
		for k, e := range x {
			x[k] = decode(e)
		}
	}
	return v
}

func run(mode, text string, data any, w io.Writer) error {
	if mode == "text" {
		t, err := texttemplate.New("t").Parse(text)
		if err != nil {
			return err
		}
		return t.Execute(w, data)
	}
	t, err := htmltemplate.New("t").Parse(text)
	if err != nil {
		return err
	}
	return t.Execute(w, data)
}

func field(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		parts := strings.SplitN(in.Text(), " ", 3)
		if len(parts) != 3 {
			fmt.Fprintln(out, "-", field([]byte("oracle: bad input line")))
			continue
		}
		text, _ := hex.DecodeString(parts[1])
		mode := strings.TrimSuffix(parts[0], "/page")
		page := mode != parts[0]
		var data any
		var record router.JSONResponse
		target := any(&data)
		if page {
			target = &record
		}
		if err := json.Unmarshal([]byte(parts[2]), target); err != nil {
			fmt.Fprintln(out, "-", field([]byte("oracle: "+err.Error())))
			continue
		}
		data = decode(data)
		if page {
			data = record
		}
		var buf bytes.Buffer
		msg := ""
		if err := run(mode, string(text), data, &buf); err != nil {
			msg = err.Error()
		}
		fmt.Fprintln(out, field(buf.Bytes()), field([]byte(msg)))
	}
}
