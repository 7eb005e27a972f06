// Reference answers of Go's encoding/json for the JSON writer's differential test.
//
// Standard input: one value a line, "s <hex of the bytes>" for a string or "f <hex of
// the 64 bits>" for a float. Standard output: for each, the hex of json.Marshal's
// output.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		kind, arg, _ := strings.Cut(in.Text(), " ")
		var v any
		switch kind {
		case "s":
			b, err := hex.DecodeString(arg)
			if err != nil {
				panic(err)
			}
			v = string(b)
		case "f":
			bits, err := strconv.ParseUint(arg, 16, 64)
			if err != nil {
				panic(err)
			}
			v = math.Float64frombits(bits)
		default:
			panic("unknown kind " + kind)
		}
		b, err := json.Marshal(v)
		if err != nil {
			panic(err)
		}
		fmt.Fprintln(out, hex.EncodeToString(b))
	}
}
