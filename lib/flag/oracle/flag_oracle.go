// Reference answers of Go's flag package for the flag parser's differential test.
//
// Standard input: the program name, then one command line a line; each is written
// as hex, and a command line as its arguments, each "x" followed by its hex. Standard
// output: one hex line per command line, holding what the package printed, NUL, the
// "error" after a failure; otherwise the value of every flag in definition order each
// followed by NUL, then "help" or "ok", and for "ok" each positional argument preceded
// by NUL.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"flag"
	"fmt"
	"os"
	"strings"
)

func decode(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	if !in.Scan() {
		return
	}
	program := decode(in.Text())
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		var args []string
		for _, f := range strings.Fields(in.Text()) {
			args = append(args, decode(f[1:]))
		}
		var printed bytes.Buffer
		fs := flag.NewFlagSet(program, flag.ContinueOnError)
		fs.SetOutput(&printed)
		// Keep in step with the definitions in flag_oracle_test.cc.
		bind := fs.String("bind", ":8080", "Listening address (see README.md, Listening addresses)")
		city := fs.String("geoip2-city", "", "Path to GeoIP2 city database")
		short := fs.String("t", "a\"b\\\n\x01\u00e9\u00a0\t", "Short text\nsecond line")
		version := fs.Bool("version", false, "Output version information and exit")
		b := fs.Bool("b", true, "Short boolean")
		on := fs.Bool("on", false, "Long boolean")
		upper := fs.String("Z", "", "Upper case sorts first")
		odd := fs.String("x-y.z_w", "", "")
		err := fs.Parse(args)

		var r strings.Builder
		r.WriteString(printed.String())
		r.WriteByte(0)
		// After a failure the values are not compared: Go leaves a boolean flag false
		// when its value does not parse, our parser leaves it as it was.
		if err != nil && err != flag.ErrHelp {
			r.WriteString("error")
			fmt.Fprintln(out, hex.EncodeToString([]byte(r.String())))
			continue
		}
		for _, v := range []string{*bind, *city, *short, fmt.Sprint(*version), fmt.Sprint(*b), fmt.Sprint(*on), *upper, *odd} {
			r.WriteString(v)
			r.WriteByte(0)
		}
		if err == flag.ErrHelp {
			r.WriteString("help")
		} else {
			r.WriteString("ok")
			for _, a := range fs.Args() {
				r.WriteByte(0)
				r.WriteString(a)
			}
		}
		fmt.Fprintln(out, hex.EncodeToString([]byte(r.String())))
	}
}
