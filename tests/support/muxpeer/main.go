// muxpeer: a peer program over the reference Go libraries of yamux and smux, for the
// interoperability tests and the benchmark of the tunnel multiplexers.
//
// Connection: -connect host:port, or -listen host:port (prints "LISTEN <port>" once listening and
// takes one connection). Roles: -mux server|client decides the stream ids it opens.
// -mode serve: every stream the other side opens starts with one command line:
//   echo | sink | source N | slowsink | hold | die | diesome N | goaway | ping
// -mode open: opens -open K streams at once; each writes -size S bytes after "echo\n", reads them
// back and compares; prints "OK" when all match.
// -mode agent: a site's agent (-count N of them, -domain D with ids D, D+1, ...): dials -connect,
// writes a 17-byte hello and the protocol word, accepts the streams the tunnel server opens and
// serves HTTP on them: GET /_zarnexcloud/domainInfo answers -domaininfo (every "{domain}" and
// "{token}" replaced), POST /_zarnexcloud/agentMessage prints "MSG <n> <body>", GET /_goaway sends
// yamux's normal go-away and answers "going away" (the connection stays), everything else is
// proxied to -target; with -grpctarget, a stream that begins with HTTP/2's preface is piped as it
// is to that address (a site's gRPC server). -wakereads has a moved read deadline end a waiting
// read of a stream (wakeConn). Prints "AGENTS <n>" once all are connected; runs until killed.
// -mode bench: Go against Go over loopback TCP: -bytes B through -streams N in 32 KiB writes,
// each stream read into a 32 KiB buffer, prints "MiBps <value>"; -idle N opens N stream pairs
// and prints "bytes-per-pair <value>".
package main

import (
	"bufio"
	"net/http"
	"net/http/httputil"
	"net/url"
	"bytes"
	"errors"
	"flag"
	"fmt"
	"hash/crc32"
	"io"
	"net"
	"os"
	"runtime"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type session interface {
	Open() (net.Conn, error)
	Accept() (net.Conn, error)
	Close() error
}

type yamuxSession struct{ *yamux.Session }

func (s yamuxSession) Open() (net.Conn, error)   { return s.Session.Open() }
func (s yamuxSession) Accept() (net.Conn, error) { return s.Session.Accept() }

type smuxSession struct{ *smux.Session }

func (s smuxSession) Open() (net.Conn, error)   { return s.Session.OpenStream() }
func (s smuxSession) Accept() (net.Conn, error) { return s.Session.AcceptStream() }

var (
	proto     = flag.String("proto", "yamux", "yamux or smux")
	smuxVer   = flag.Int("smuxver", 1, "smux protocol version")
	muxRole   = flag.String("mux", "server", "server or client")
	connect   = flag.String("connect", "", "address to dial")
	listen    = flag.String("listen", "", "address to listen on")
	mode      = flag.String("mode", "serve", "serve, open or bench")
	keepalive = flag.Duration("keepalive", 0, "keep-alive interval (0: the library's default)")
	keepWait  = flag.Duration("keepalivetimeout", 0, "smux: keep-alive timeout (0: three intervals)")
	noKeep    = flag.Bool("nokeepalive", false, "switch keep-alive off")
	backlog   = flag.Int("backlog", 256, "yamux accept backlog")
	window    = flag.Int("window", 16000000, "yamux stream window")
	noAccept  = flag.Bool("noaccept", false, "never accept streams")
	openN     = flag.Int("open", 1, "streams to open")
	size      = flag.Int("size", 1024, "bytes per opened stream")
	benchB    = flag.Int64("bytes", 1<<30, "bench: bytes to send")
	benchN    = flag.Int("streams", 1, "bench: streams")
	idleN     = flag.Int("idle", 0, "bench: idle stream pairs")
	agentsN   = flag.Int("count", 1, "agent: agents")
	domain0   = flag.Int("domain", 1, "agent: domain id of the first agent")
	domInfo   = flag.String("domaininfo", "", "agent: the domain-info answer")
	target    = flag.String("target", "", "agent: host:port of the site")
	grpcAddr  = flag.String("grpctarget", "", "agent: host:port of the site's gRPC server (HTTP/2 streams)")
	wake      = flag.Bool("wakereads", false, "agent: a moved read deadline ends a waiting read (see wakeConn)")
)

var rawConn net.Conn

func newSession(conn net.Conn, client bool) (session, error) {
	if *proto == "smux" {
		c := smux.DefaultConfig()
		c.Version = *smuxVer
		if *keepalive > 0 {
			c.KeepAliveInterval = *keepalive
			c.KeepAliveTimeout = 3 * *keepalive
		}
		if *keepWait > 0 {
			c.KeepAliveTimeout = *keepWait
		}
		c.KeepAliveDisabled = *noKeep
		var s *smux.Session
		var err error
		if client {
			s, err = smux.Client(conn, c)
		} else {
			s, err = smux.Server(conn, c)
		}
		if err != nil {
			return nil, err
		}
		return smuxSession{s}, nil
	}
	c := yamux.DefaultConfig()
	c.LogOutput = io.Discard
	c.AcceptBacklog = *backlog
	c.MaxStreamWindowSize = uint32(*window)
	if *keepalive > 0 {
		c.KeepAliveInterval = *keepalive
	}
	c.EnableKeepAlive = !*noKeep
	var s *yamux.Session
	var err error
	if client {
		s, err = yamux.Client(conn, c)
	} else {
		s, err = yamux.Server(conn, c)
	}
	if err != nil {
		return nil, err
	}
	return yamuxSession{s}, nil
}

func pattern(i int64) byte { return byte((i*31 + 7) % 251) }

func fill(buf []byte, off int64) {
	for i := range buf {
		buf[i] = pattern(off + int64(i))
	}
}

func serveStream(s session, st net.Conn) {
	defer st.Close()
	r := bufio.NewReader(st)
	line, err := r.ReadString('\n')
	if err != nil {
		return
	}
	f := strings.Fields(line)
	if len(f) == 0 {
		return
	}
	switch f[0] {
	case "echo":
		buf := make([]byte, 32*1024)
		for {
			n, err := r.Read(buf)
			if n > 0 {
				if _, werr := st.Write(buf[:n]); werr != nil {
					return
				}
			}
			if err != nil {
				return
			}
		}
	case "sink", "slowsink":
		h := crc32.NewIEEE()
		var n int64
		buf := make([]byte, 32*1024)
		if f[0] == "slowsink" {
			buf = buf[:4096]
		}
		for {
			k, err := r.Read(buf)
			h.Write(buf[:k])
			n += int64(k)
			if f[0] == "slowsink" {
				time.Sleep(time.Millisecond)
			}
			if err != nil {
				break
			}
		}
		fmt.Fprintf(st, "%d %d\n", n, h.Sum32())
	case "source":
		n, _ := strconv.ParseInt(f[1], 10, 64)
		buf := make([]byte, 32*1024)
		var off int64
		for off < n {
			k := int64(len(buf))
			if n-off < k {
				k = n - off
			}
			fill(buf[:k], off)
			if _, err := st.Write(buf[:k]); err != nil {
				return
			}
			off += k
		}
	case "pausedsource":
		// pausedsource HEAD PAUSE REST: HEAD bytes of the pattern at once, REST more after PAUSE (a
		// Go duration), as a site that answers its head and sends its body later.
		if len(f) < 4 {
			return
		}
		head, _ := strconv.ParseInt(f[1], 10, 64)
		pause, _ := time.ParseDuration(f[2])
		rest, _ := strconv.ParseInt(f[3], 10, 64)
		buf := make([]byte, 32*1024)
		var off int64
		send := func(end int64) bool {
			for off < end {
				k := int64(len(buf))
				if end-off < k {
					k = end - off
				}
				fill(buf[:k], off)
				if _, err := st.Write(buf[:k]); err != nil {
					return false
				}
				off += k
			}
			return true
		}
		if !send(head) {
			return
		}
		time.Sleep(pause)
		send(head + rest)
		// The stream stays open until our side ends it, so that a stream cut on our side is told
		// apart from one whose peer closed it.
		io.Copy(io.Discard, r)
	case "hold":
		io.Copy(io.Discard, r)
	case "die":
		rawConn.Close()
	case "diesome":
		n, _ := strconv.ParseInt(f[1], 10, 64)
		io.CopyN(io.Discard, r, n)
		rawConn.Close()
	case "goaway":
		if ys, ok := s.(yamuxSession); ok {
			ys.GoAway()
		}
		io.Copy(st, r)
	case "ping":
		if ys, ok := s.(yamuxSession); ok {
			_, err := ys.Ping()
			fmt.Fprintf(st, "%v\n", err)
		}
	}
}

func serve(s session) {
	if *noAccept {
		select {}
	}
	for {
		st, err := s.Accept()
		if err != nil {
			fmt.Println("END", err)
			os.Exit(0)
		}
		go serveStream(s, st)
	}
}

func openStreams(s session) error {
	var wg sync.WaitGroup
	errs := make(chan error, *openN)
	for i := 0; i < *openN; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := s.Open()
			if err != nil {
				errs <- err
				return
			}
			defer st.Close()
			data := make([]byte, *size)
			fill(data, int64(i))
			go func() {
				st.Write([]byte("echo\n"))
				st.Write(data)
			}()
			got := make([]byte, *size)
			if _, err := io.ReadFull(st, got); err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
				return
			}
			if !bytes.Equal(got, data) {
				errs <- fmt.Errorf("stream %d: data differs", i)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	return nil
}

func pipePair() (session, session, func()) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	ch := make(chan net.Conn)
	go func() {
		c, _ := ln.Accept()
		ch <- c
	}()
	c1, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		panic(err)
	}
	c2 := <-ch
	ln.Close()
	a, err := newSession(c1, true)
	if err != nil {
		panic(err)
	}
	b, err := newSession(c2, false)
	if err != nil {
		panic(err)
	}
	return a, b, func() { a.Close(); b.Close() }
}

func bench() {
	a, b, done := pipePair()
	defer done()
	if *idleN > 0 {
		runtime.GC()
		var m0, m1 runtime.MemStats
		runtime.ReadMemStats(&m0)
		keep := make([]net.Conn, 0, 2**idleN)
		accepted := make(chan net.Conn, *idleN)
		go func() {
			for i := 0; i < *idleN; i++ {
				st, err := b.Accept()
				if err != nil {
					panic(err)
				}
				accepted <- st
			}
		}()
		for i := 0; i < *idleN; i++ {
			st, err := a.Open()
			if err != nil {
				panic(err)
			}
			st.Write([]byte{1})
			keep = append(keep, st)
		}
		buf := make([]byte, 1)
		for i := 0; i < *idleN; i++ {
			st := <-accepted
			io.ReadFull(st, buf)
			keep = append(keep, st)
		}
		runtime.GC()
		runtime.ReadMemStats(&m1)
		used := int64(m1.HeapInuse+m1.StackInuse) - int64(m0.HeapInuse+m0.StackInuse)
		fmt.Printf("bytes-per-pair %d\n", used/int64(*idleN))
		runtime.KeepAlive(keep)
		return
	}
	per := *benchB / int64(*benchN)
	var wg sync.WaitGroup
	start := time.Now()
	go func() {
		for i := 0; i < *benchN; i++ {
			st, err := b.Accept()
			if err != nil {
				return
			}
			wg.Add(1)
			go func(st net.Conn) {
				defer wg.Done()
				// The benchmark's own reader: reads into a 32 KiB buffer until the end. io.Copy
				// would not read smux's frames at all (its streams hand their buffers on) and
				// would read yamux's in pieces of 8 KiB.
				buf := make([]byte, 32*1024)
				for {
					if _, err := st.Read(buf); err != nil {
						break
					}
				}
				st.Close()
			}(st)
		}
	}()
	var ru0 syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru0)
	var sw sync.WaitGroup
	for i := 0; i < *benchN; i++ {
		sw.Add(1)
		wg.Add(1)
		go func() {
			defer sw.Done()
			defer wg.Done()
			st, err := a.Open()
			if err != nil {
				panic(err)
			}
			buf := make([]byte, 32*1024)
			for sent := int64(0); sent < per; sent += int64(len(buf)) {
				if _, err := st.Write(buf); err != nil {
					panic(err)
				}
			}
			st.Close()
		}()
	}
	sw.Wait()
	// wait for the readers: each ends when its stream ends
	done2 := make(chan struct{})
	go func() { wg.Wait(); close(done2) }()
	<-done2
	secs := time.Since(start).Seconds()
	var ru1 syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru1)
	cpu := float64(ru1.Utime.Nano()+ru1.Stime.Nano()-ru0.Utime.Nano()-ru0.Stime.Nano()) / 1e9
	fmt.Printf("MiBps %.1f cpu %.3f\n", float64(per*int64(*benchN))/secs/(1<<20), cpu)
}

func main() {
	flag.Parse()
	if *mode == "bench" {
		bench()
		return
	}
	if *mode == "agent" {
		agents()
		return
	}
	var conn net.Conn
	var err error
	if *listen != "" {
		ln, lerr := net.Listen("tcp", *listen)
		if lerr != nil {
			fmt.Println("ERR", lerr)
			os.Exit(2)
		}
		fmt.Printf("LISTEN %d\n", ln.Addr().(*net.TCPAddr).Port)
		os.Stdout.Sync()
		conn, err = ln.Accept()
		ln.Close()
	} else {
		conn, err = net.Dial("tcp", *connect)
	}
	if err != nil {
		fmt.Println("ERR", err)
		os.Exit(2)
	}
	rawConn = conn
	s, err := newSession(conn, *muxRole == "client")
	if err != nil {
		fmt.Println("ERR", err)
		os.Exit(2)
	}
	switch *mode {
	case "serve":
		serve(s)
	case "open":
		if err := openStreams(s); err != nil {
			fmt.Println("FAIL", err)
			os.Exit(1)
		}
		fmt.Println("OK")
		s.Close()
	default:
		fmt.Println("ERR", errors.New("unknown mode"))
		os.Exit(2)
	}
}

// streamListener hands the streams a session accepts to an HTTP server.
type streamListener struct {
	s    session
	addr net.Addr
	http chan accepted // with a gRPC server beside: the streams for the HTTP server
}

func (l streamListener) Accept() (net.Conn, error) {
	if l.http != nil {
		a, ok := <-l.http
		if !ok {
			return nil, a.err
		}
		return a.c, a.err
	}
	c, err := l.s.Accept()
	if err != nil {
		return nil, err
	}
	if *wake {
		c = newWakeConn(c)
	}
	return timeoutConn{c}, nil
}

// wakeConn reads its stream on a goroutine of its own, so that a read deadline moved into the
// past ends a read that waits, as net/http's hijack asks (a WebSocket proxied by the agent):
// Debian's yamux wakes a waiting read only when bytes or the stream's end come, and the hijack
// of a stream whose peer waits for the site's answer waited for ever. One chunk read ahead.
type wakeConn struct {
	net.Conn
	chunks  chan []byte // closed at the stream's end, after which err tells how it ended
	err     error
	pending []byte
	mu      sync.Mutex
	until   time.Time
	moved   chan struct{}
}

func newWakeConn(c net.Conn) *wakeConn {
	w := &wakeConn{Conn: c, chunks: make(chan []byte), moved: make(chan struct{}, 1)}
	go func() {
		for {
			buf := make([]byte, 32*1024)
			n, err := c.Read(buf)
			if n > 0 {
				w.chunks <- buf[:n]
			}
			if err != nil {
				w.err = err
				close(w.chunks)
				return
			}
		}
	}()
	return w
}

func (w *wakeConn) Read(b []byte) (int, error) {
	for len(w.pending) == 0 {
		w.mu.Lock()
		until := w.until
		w.mu.Unlock()
		var timer *time.Timer
		var expired <-chan time.Time
		if !until.IsZero() {
			d := time.Until(until)
			if d <= 0 {
				return 0, os.ErrDeadlineExceeded
			}
			timer = time.NewTimer(d)
			expired = timer.C
		}
		var err error
		select {
		case chunk, ok := <-w.chunks:
			if ok {
				w.pending = chunk
			} else {
				err = w.err
			}
		case <-w.moved:
		case <-expired:
			err = os.ErrDeadlineExceeded
		}
		if timer != nil {
			timer.Stop()
		}
		if err != nil {
			return 0, err
		}
	}
	n := copy(b, w.pending)
	w.pending = w.pending[n:]
	return n, nil
}

func (w *wakeConn) SetReadDeadline(t time.Time) error {
	w.mu.Lock()
	w.until = t
	w.mu.Unlock()
	select {
	case w.moved <- struct{}{}:
	default:
	}
	return nil
}

func (w *wakeConn) SetDeadline(t time.Time) error {
	w.SetReadDeadline(t)
	return w.Conn.SetWriteDeadline(t)
}

type accepted struct {
	c   net.Conn
	err error
}

// grpcListener is a streamListener whose streams that begin with HTTP/2's preface go to the gRPC
// server at addr, byte for byte; the others go to the HTTP server.
func grpcListener(s session, local net.Addr, addr string) streamListener {
	l := streamListener{s: s, addr: local, http: make(chan accepted)}
	go func() {
		for {
			c, err := s.Accept()
			if err != nil {
				l.http <- accepted{nil, err}
				close(l.http)
				return
			}
			go func(c net.Conn) {
				first := make([]byte, 3)
				if _, err := io.ReadFull(c, first); err != nil {
					c.Close()
					return
				}
				if string(first) != "PRI" {
					l.http <- accepted{timeoutConn{&peeked{Conn: c, first: first}}, nil}
					return
				}
				site, err := net.Dial("tcp", addr)
				if err != nil {
					c.Close()
					return
				}
				site.Write(first)
				done := make(chan struct{}, 2)
				go func() { io.Copy(site, c); done <- struct{}{} }()
				go func() { io.Copy(c, site); done <- struct{}{} }()
				<-done
				c.Close()
				site.Close()
			}(c)
		}
	}()
	return l
}

// peeked is a stream whose first bytes were read to see what it carries: they come first.
type peeked struct {
	net.Conn
	first []byte
}

func (p *peeked) Read(b []byte) (int, error) {
	if len(p.first) > 0 {
		n := copy(b, p.first)
		p.first = p.first[n:]
		return n, nil
	}
	return p.Conn.Read(b)
}

// timeoutConn reports the libraries' deadline errors as net.Error time-outs, as their current
// releases do. The packaged releases return plain errors, and net/http's server takes a plain
// error from the read it aborts after each request for a broken connection: it cancels the
// connection's context, and every later request on a kept-alive stream fails at once.
type timeoutConn struct{ net.Conn }

type deadlineError struct{ error }

func (deadlineError) Timeout() bool   { return true }
func (deadlineError) Temporary() bool { return true }

func isDeadline(err error) bool { return err == yamux.ErrTimeout || err == smux.ErrTimeout }

func (c timeoutConn) Read(b []byte) (int, error) {
	n, err := c.Conn.Read(b)
	if isDeadline(err) {
		err = deadlineError{err}
	}
	return n, err
}

func (c timeoutConn) Write(b []byte) (int, error) {
	n, err := c.Conn.Write(b)
	if isDeadline(err) {
		err = deadlineError{err}
	}
	return n, err
}
func (l streamListener) Close() error              { return l.s.Close() }
func (l streamListener) Addr() net.Addr            { return l.addr }

// lengthBody is a request body of a known length that ends at that length without reading the
// server's body again. Go's transport, once it has sent the declared bytes, reads the body once
// more to see its end; the server, as the proxy flushes the head of a chunked answer (at once),
// reads what is left of the body and closes it. When the site answers quickly the two race: the
// transport's read finds the body closed, takes it for a failed request, closes its connection to
// the site, and the answer breaks off after its head. The server keeps its own body, so this
// copy's end is the transport's alone.
type lengthBody struct {
	io.ReadCloser
	left int64
}

func (b *lengthBody) Read(p []byte) (int, error) {
	if b.left <= 0 {
		return 0, io.EOF
	}
	if int64(len(p)) > b.left {
		p = p[:b.left]
	}
	n, err := b.ReadCloser.Read(p)
	b.left -= int64(n)
	if b.left <= 0 && err == nil {
		err = io.EOF
	}
	return n, err
}

func agent(n int, ready chan<- error) {
	domain := strconv.Itoa(*domain0 + n)
	info := strings.ReplaceAll(strings.ReplaceAll(*domInfo, "{domain}", domain), "{token}", "good-"+domain)
	conn, err := net.Dial("tcp", *connect)
	if err != nil {
		ready <- err
		return
	}
	if _, err := conn.Write([]byte("zrp-agent-hello!!")); err != nil {
		ready <- err
		return
	}
	time.Sleep(20 * time.Millisecond)
	if _, err := conn.Write([]byte(*proto)); err != nil {
		ready <- err
		return
	}
	s, err := newSession(conn, false)
	if err != nil {
		ready <- err
		return
	}
	var proxy http.Handler
	if *target != "" {
		rp := httputil.NewSingleHostReverseProxy(&url.URL{Scheme: "http", Host: *target})
		rp.Transport = &http.Transport{MaxIdleConns: 4096, MaxIdleConnsPerHost: 4096}
		proxy = rp
	}
	greeted := make(chan struct{})
	var once sync.Once
	mux := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		switch r.URL.Path {
		case "/_zarnexcloud/domainInfo":
			w.Header().Set("Content-Type", "application/json")
			io.WriteString(w, info)
		case "/_goaway":
			if ys, ok := s.(yamuxSession); ok {
				ys.GoAway()
			}
			io.WriteString(w, "going away")
		case "/_zarnexcloud/agentMessage":
			b, _ := io.ReadAll(r.Body)
			fmt.Printf("MSG %d %s\n", n, b)
			os.Stdout.Sync()
			// Only the greeting counts: a refused agent hears why before its connection ends.
			if strings.Contains(string(b), "Agent connected with key") {
				once.Do(func() { close(greeted) })
			}
		default:
			if proxy == nil {
				http.NotFound(w, r)
				return
			}
			if r.ContentLength > 0 {
				// The proxy is handed a copy of the request whose body ends at its length by
				// itself; see lengthBody.
				r = r.WithContext(r.Context())
				r.Body = &lengthBody{ReadCloser: r.Body, left: r.ContentLength}
			}
			proxy.ServeHTTP(w, r)
		}
	})
	served := make(chan error, 1)
	ln := streamListener{s: s, addr: conn.LocalAddr()}
	if *grpcAddr != "" {
		ln = grpcListener(s, conn.LocalAddr(), *grpcAddr)
	}
	go func() { served <- http.Serve(ln, mux) }()
	select {
	case <-greeted:
		ready <- nil
	case err := <-served:
		ready <- fmt.Errorf("agent %d: session ended before the greeting: %v", n, err)
	case <-time.After(60 * time.Second):
		ready <- fmt.Errorf("agent %d: not greeted", n)
	}
}

func agents() {
	ready := make(chan error, *agentsN)
	for i := 0; i < *agentsN; i++ {
		go agent(i, ready)
	}
	ok := 0
	for i := 0; i < *agentsN; i++ {
		if err := <-ready; err == nil {
			ok++
		} else {
			fmt.Println("ERR", err)
		}
	}
	fmt.Printf("AGENTS %d\n", ok)
	os.Stdout.Sync()
	select {}
}
