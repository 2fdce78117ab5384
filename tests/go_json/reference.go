// The reference side of the JSON comparison: reads documents, each as "<length>\n<bytes>", from
// the file named by its argument and answers each on standard output with "refused\n", or with
// "ok\n" and the compact and the indented form, each as "<length>\n<bytes>".
//
// Documents are read as the agent's records read them: numbers that are integer literals within
// int64 (or else uint64) stay integers, others are float64 (a literal outside float64's range is
// refused, as decoding into a float64 field refuses it); objects are Go maps, so members come
// out sorted and the last of repeated names wins.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"strconv"
)

func readDocument(in *bufio.Reader) ([]byte, error) {
	line, err := in.ReadString('\n')
	if err != nil {
		return nil, err
	}
	n, err := strconv.Atoi(line[:len(line)-1])
	if err != nil {
		return nil, err
	}
	doc := make([]byte, n)
	_, err = io.ReadFull(in, doc)
	return doc, err
}

var errRange = errors.New("number out of range")

// typed replaces every json.Number by the integer or float64 a record field would hold.
func typed(v interface{}) (interface{}, error) {
	switch t := v.(type) {
	case json.Number:
		s := string(t)
		if i, err := strconv.ParseInt(s, 10, 64); err == nil {
			return i, nil
		}
		if u, err := strconv.ParseUint(s, 10, 64); err == nil {
			return u, nil
		}
		f, err := strconv.ParseFloat(s, 64)
		if err != nil {
			return nil, errRange
		}
		return f, nil
	case []interface{}:
		for i := range t {
			x, err := typed(t[i])
			if err != nil {
				return nil, err
			}
			t[i] = x
		}
		return t, nil
	case map[string]interface{}:
		for k := range t {
			x, err := typed(t[k])
			if err != nil {
				return nil, err
			}
			t[k] = x
		}
		return t, nil
	}
	return v, nil
}

func decode(doc []byte) (interface{}, error) {
	// Valid applies Unmarshal's own check of the whole text (syntax, depth, trailing data).
	if !json.Valid(doc) {
		return nil, errors.New("invalid")
	}
	d := json.NewDecoder(bytes.NewReader(doc))
	d.UseNumber()
	var v interface{}
	if err := d.Decode(&v); err != nil {
		return nil, err
	}
	return typed(v)
}

func writeField(out *bufio.Writer, b []byte) {
	fmt.Fprintf(out, "%d\n", len(b))
	out.Write(b)
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	in := bufio.NewReader(f)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for {
		doc, err := readDocument(in)
		if err == io.EOF {
			return
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		v, err := decode(doc)
		if err != nil {
			out.WriteString("refused\n")
			continue
		}
		compact, err1 := json.Marshal(v)
		indented, err2 := json.MarshalIndent(v, "", "\t")
		if err1 != nil || err2 != nil {
			out.WriteString("refused\n")
			continue
		}
		out.WriteString("ok\n")
		writeField(out, compact)
		writeField(out, indented)
	}
}
