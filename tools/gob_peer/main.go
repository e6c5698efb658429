// gob_peer stands in for the companion metrics agent on the local socket: it listens, decodes the
// query samples the agent sends (one JSON line each on standard output), and can send server
// variables back. It also writes the golden byte files the codec's unit tests compare against
// and decodes a file of samples written by the agent's encoder.
//
//	gob_peer -listen PATH [-send 1:slowOpThresholdMs=250 ...] [-accept-close] [-close-read-after N]
//	gob_peer -golden DIR
//	gob_peer -decode FILE
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"time"
)

type MetricAgentDataType uint8

type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// The line printed for every decoded sample: byte strings in hex, so that no byte is lost.
type line struct {
	Conn            int               `json:"conn"`
	Query           string            `json:"query"`
	Database        string            `json:"database"`
	User            string            `json:"user"`
	Origin          string            `json:"origin"`
	ApplicationName string            `json:"applicationName"`
	Host            uint64            `json:"host"`
	Ts              uint32            `json:"ts"`
	Latency         float64           `json:"latency"`
	Text            string            `json:"textHex"`
	Truncated       bool              `json:"truncated"`
	SampleError     string            `json:"sampleError"`
	SampleWarnings  uint32            `json:"sampleWarnings"`
	Plan            interface{}       `json:"plan"`
	FailedRules     []RuleResult      `json:"failedRules"`
	FailedRulesNil  bool              `json:"failedRulesNil"`
	ExplainError    *ExplainError     `json:"explainError"`
	ConnectionId    string            `json:"connectionId"`
	Internal        map[string]string `json:"internalHex"`
	TextEmptyReason string            `json:"textEmptyReason"`
}

var out = struct {
	sync.Mutex
	enc *json.Encoder
}{enc: json.NewEncoder(os.Stdout)}

func emit(v interface{}) {
	out.Lock()
	defer out.Unlock()
	_ = out.enc.Encode(v)
}

func toLine(conn int, s *QuerySample) line {
	l := line{Conn: conn, Query: strconv.FormatUint(s.Query, 10), Database: s.Database, User: s.User, Origin: s.Origin,
		ApplicationName: s.ApplicationName, Host: s.Host, Ts: s.Ts, Latency: s.Latency, Text: hex.EncodeToString(s.Text),
		Truncated: s.Truncated, SampleError: s.SampleError, SampleWarnings: s.SampleWarnings, Plan: s.Plan,
		FailedRules: s.FailedRules, FailedRulesNil: s.FailedRules == nil, ExplainError: s.ExplainError,
		ConnectionId: s.ConnectionId, TextEmptyReason: s.TextEmptyReason}
	if s.Internal != nil {
		l.Internal = map[string]string{}
		for k, v := range s.Internal {
			l.Internal[k] = hex.EncodeToString(v)
		}
	}
	return l
}

type sendList []MetricAgentData

func (s *sendList) String() string { return fmt.Sprint(*s) }

// TYPE:NAME=VALUE
func (s *sendList) Set(v string) error {
	colon := strings.IndexByte(v, ':')
	eq := strings.IndexByte(v, '=')
	if colon < 0 || eq < colon {
		return fmt.Errorf("want TYPE:NAME=VALUE, got %q", v)
	}
	t, err := strconv.ParseUint(v[:colon], 10, 8)
	if err != nil {
		return err
	}
	*s = append(*s, MetricAgentData{Type: MetricAgentDataType(t), Name: v[colon+1 : eq], Value: v[eq+1:]})
	return nil
}

// closeReadAfter > 0: on the first connection, after that many samples, stop reading (the
// sender's next write fails) and hold the connection open a while before closing it.
func serve(conn net.Conn, n int, send sendList, closeReadAfter int) {
	defer conn.Close()
	emit(map[string]interface{}{"event": "connected", "conn": n})
	enc := gob.NewEncoder(conn)
	for i := range send {
		if err := enc.Encode(&send[i]); err != nil {
			emit(map[string]interface{}{"event": "send-error", "conn": n, "error": err.Error()})
			return
		}
	}
	emit(map[string]interface{}{"event": "sent", "conn": n, "count": len(send)})
	dec := gob.NewDecoder(conn)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			ev := "closed"
			if err != io.EOF {
				ev = "decode-error"
			}
			emit(map[string]interface{}{"event": ev, "conn": n, "error": err.Error()})
			return
		}
		emit(toLine(n, &s))
		if n == 1 && closeReadAfter > 0 {
			if closeReadAfter--; closeReadAfter == 0 {
				_ = conn.(*net.UnixConn).CloseRead()
				emit(map[string]interface{}{"event": "read-closed", "conn": n})
				time.Sleep(2 * time.Second)
				return
			}
		}
	}
}

func listen(path string, send sendList, acceptClose bool, closeReadAfter int) error {
	_ = os.Remove(path)
	if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
		return err
	}
	ln, err := net.Listen("unix", path)
	if err != nil {
		return err
	}
	emit(map[string]interface{}{"event": "listening", "path": path})
	for n := 1; ; n++ {
		conn, err := ln.Accept()
		if err != nil {
			return err
		}
		if acceptClose {
			emit(map[string]interface{}{"event": "accepted-closed", "conn": n})
			conn.Close()
			continue
		}
		go serve(conn, n, send, closeReadAfter)
	}
}

func decodeFile(path string) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	dec := gob.NewDecoder(f)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			if err == io.EOF {
				return nil
			}
			return err
		}
		emit(toLine(0, &s))
	}
}

// The samples of the golden files: every field set, then the absent and empty forms.
func goldenSamples() []QuerySample {
	return []QuerySample{
		{Query: 0x8c3f1e2d4b5a6978, Database: "store", User: "app@admin", Origin: "10.0.0.7", ApplicationName: "catalog",
			Host: 4242, Ts: 1797308384, Latency: 0.001234567, Text: []byte("db.items.find({\"sku\":\"?\"})\x00\xff"),
			Truncated: true, SampleError: "E11000", SampleWarnings: 3, Plan: "COLLSCAN", FailedRules: []RuleResult{},
			ConnectionId: "[::1]:48620", TextEmptyReason: "",
			Internal: map[string][]byte{"bson": {0x05, 0, 0, 0, 0}, "collection": []byte("items"), "find": {1}}},
		{Query: 1, Latency: 2.5, Plan: nil, TextEmptyReason: "obfuscated"},
		{Query: 300, Host: 1 << 40, Ts: 0xffffffff, Latency: -0.5, Text: []byte{}, Plan: ""},
	}
}

func goldenData() []MetricAgentData {
	return []MetricAgentData{
		{Type: 1, Name: "slowOpThresholdMs", Value: "250"},
		{Type: 0, Name: "", Value: ""},
		{Type: 7, Name: "other", Value: "x"},
		{Type: 255, Name: "", Value: "ünïcode"},
	}
}

func writeGolden(dir string) error {
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	write := func(name string, values func(*gob.Encoder) error) error {
		f, err := os.Create(filepath.Join(dir, name))
		if err != nil {
			return err
		}
		if err := values(gob.NewEncoder(f)); err != nil {
			f.Close()
			return err
		}
		return f.Close()
	}
	// Go writes a map's entries in no fixed order; the file keeps the one whose keys are sorted,
	// as the agent's encoder writes them.
	var samples bytes.Buffer
	for try := 0; ; try++ {
		samples.Reset()
		e := gob.NewEncoder(&samples)
		for _, s := range goldenSamples() {
			s := s
			if err := e.Encode(&s); err != nil {
				return err
			}
		}
		b := samples.Bytes()
		if i, j := bytes.Index(b, []byte("\x04bson")), bytes.Index(b, []byte("\x0acollection")); i < j && j < bytes.Index(b, []byte("\x04find")) {
			break
		}
		if try == 1000 {
			return fmt.Errorf("map entries never came out sorted")
		}
	}
	if err := os.WriteFile(filepath.Join(dir, "query_samples.gob"), samples.Bytes(), 0o644); err != nil {
		return err
	}
	return write("metric_agent_data.gob", func(e *gob.Encoder) error {
		for _, d := range goldenData() {
			d := d
			if err := e.Encode(&d); err != nil {
				return err
			}
		}
		return nil
	})
}

func main() {
	var send sendList
	listenPath := flag.String("listen", "", "socket path to listen on")
	acceptClose := flag.Bool("accept-close", false, "close every connection at once")
	closeReadAfter := flag.Int("close-read-after", 0, "stop reading the first connection after this many samples")
	golden := flag.String("golden", "", "write the golden files into this directory")
	decode := flag.String("decode", "", "decode a file of query samples")
	flag.Var(&send, "send", "TYPE:NAME=VALUE sent on every connection (repeatable)")
	flag.Parse()
	var err error
	switch {
	case *golden != "":
		err = writeGolden(*golden)
	case *decode != "":
		err = decodeFile(*decode)
	case *listenPath != "":
		err = listen(*listenPath, send, *acceptClose, *closeReadAfter)
	default:
		flag.Usage()
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "gob_peer:", err)
		os.Exit(1)
	}
}
