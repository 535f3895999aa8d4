// A tunnel of the common Go shape, the anchor of the tunnel server's comparison: an agent holds a
// yamux session to the server; the server's net/http handler opens a stream per request and
// proxies the request over it with httputil.ReverseProxy; the agent serves the streams of its
// session with net/http and proxies each request to the site with httputil.ReverseProxy.
//
//	gotunnel -mode server -agent-port N -public-port N
//	gotunnel -mode agent -connect HOST:PORT -key KEY -target HOST:PORT
//
// The agent names itself with a line "KEY\n" on its connection before the session starts. The
// server answers /<anything>/KEY/PATH by proxying PATH to that agent's site, after the caller's
// "Authorization: Bearer" token has been read (its claims decoded and a user id found, as the
// tunnel server's access check reads them); no token is 401, an unknown key 404. The server
// prints "READY" once both ports listen; the agent prints "AGENT KEY" once its session is up.
package main

import (
	"bufio"
	"context"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"strings"
	"sync"

	"github.com/hashicorp/yamux"
)

var (
	mode       = flag.String("mode", "", "server or agent")
	agentPort  = flag.Int("agent-port", 0, "server: port the agents dial")
	publicPort = flag.Int("public-port", 0, "server: port of the users' requests")
	connect    = flag.String("connect", "", "agent: the server's agent port, HOST:PORT")
	key        = flag.String("key", "", "agent: the name it is reached by")
	target     = flag.String("target", "", "agent: the site, HOST:PORT")
)

func yamuxConfig() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = os.Stderr
	// The window of the server's own multiplexer, so that a download is not bound by the default.
	c.MaxStreamWindowSize = 16 << 20
	return c
}

type server struct {
	mu       sync.RWMutex
	sessions map[string]*yamux.Session
	proxies  map[string]*httputil.ReverseProxy
}

func (s *server) acceptAgents(l net.Listener) {
	for {
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			br := bufio.NewReader(c)
			name, err := br.ReadString('\n')
			if err != nil || br.Buffered() != 0 {
				c.Close()
				return
			}
			name = strings.TrimSpace(name)
			sess, err := yamux.Client(c, yamuxConfig())
			if err != nil {
				c.Close()
				return
			}
			proxy := &httputil.ReverseProxy{
				Director: func(r *http.Request) {
					r.URL.Scheme = "http"
					r.URL.Host = name
				},
				Transport: &http.Transport{
					DialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
						c, err := sess.OpenStream()
						if err != nil {
							return nil, err
						}
						return timeoutConn{c}, nil
					},
					MaxIdleConnsPerHost: 1024,
				},
			}
			s.mu.Lock()
			s.sessions[name] = sess
			s.proxies[name] = proxy
			s.mu.Unlock()
			<-sess.CloseChan()
			s.mu.Lock()
			if s.sessions[name] == sess {
				delete(s.sessions, name)
				delete(s.proxies, name)
			}
			s.mu.Unlock()
		}()
	}
}

// userOf: the user id of a bearer token's claims.
func userOf(r *http.Request) (int64, bool) {
	auth := r.Header.Get("Authorization")
	if !strings.HasPrefix(auth, "Bearer ") {
		return 0, false
	}
	parts := strings.Split(auth[7:], ".")
	if len(parts) != 3 {
		return 0, false
	}
	raw, err := base64.RawURLEncoding.DecodeString(parts[1])
	if err != nil {
		return 0, false
	}
	var claims struct {
		UserID int64 `json:"UserID"`
	}
	if json.Unmarshal(raw, &claims) != nil || claims.UserID == 0 {
		return 0, false
	}
	return claims.UserID, true
}

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if _, ok := userOf(r); !ok {
		http.Error(w, "unauthorized", http.StatusUnauthorized)
		return
	}
	// /<instance>/<key>/<path>
	parts := strings.SplitN(strings.TrimPrefix(r.URL.Path, "/"), "/", 3)
	if len(parts) < 2 {
		http.NotFound(w, r)
		return
	}
	s.mu.RLock()
	proxy := s.proxies[parts[1]]
	s.mu.RUnlock()
	if proxy == nil {
		http.NotFound(w, r)
		return
	}
	rest := "/"
	if len(parts) == 3 {
		rest += parts[2]
	}
	r.URL.Path = rest
	r.URL.RawPath = ""
	proxy.ServeHTTP(w, r)
}

func runServer() {
	agents, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *agentPort))
	if err != nil {
		log.Fatal(err)
	}
	public, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *publicPort))
	if err != nil {
		log.Fatal(err)
	}
	s := &server{sessions: map[string]*yamux.Session{}, proxies: map[string]*httputil.ReverseProxy{}}
	go s.acceptAgents(agents)
	fmt.Println("READY")
	log.Fatal(http.Serve(public, s))
}

// streamListener hands the session's streams to net/http's server.
type streamListener struct{ *yamux.Session }

func (l streamListener) Accept() (net.Conn, error) {
	c, err := l.Session.Accept()
	if err != nil {
		return nil, err
	}
	return timeoutConn{c}, nil
}

// timeoutConn reports yamux's deadline error as a net.Error time-out, as its current releases do.
// The packaged release returns a plain error, and net/http's server takes a plain error from the
// read it aborts after each request for a broken connection: it cancels the request's context,
// and the reverse proxy answers 502.
type timeoutConn struct{ net.Conn }

type deadlineError struct{ error }

func (deadlineError) Timeout() bool   { return true }
func (deadlineError) Temporary() bool { return true }

func (c timeoutConn) Read(b []byte) (int, error) {
	n, err := c.Conn.Read(b)
	if err == yamux.ErrTimeout {
		err = deadlineError{err}
	}
	return n, err
}

func (c timeoutConn) Write(b []byte) (int, error) {
	n, err := c.Conn.Write(b)
	if err == yamux.ErrTimeout {
		err = deadlineError{err}
	}
	return n, err
}

func runAgent() {
	c, err := net.Dial("tcp", *connect)
	if err != nil {
		log.Fatal(err)
	}
	if _, err := c.Write([]byte(*key + "\n")); err != nil {
		log.Fatal(err)
	}
	sess, err := yamux.Server(c, yamuxConfig())
	if err != nil {
		log.Fatal(err)
	}
	site, err := url.Parse("http://" + *target)
	if err != nil {
		log.Fatal(err)
	}
	proxy := httputil.NewSingleHostReverseProxy(site)
	proxy.Transport = &http.Transport{MaxIdleConnsPerHost: 1024}
	fmt.Println("AGENT", *key)
	log.Fatal(http.Serve(streamListener{sess}, proxy))
}

func main() {
	flag.Parse()
	switch *mode {
	case "server":
		runServer()
	case "agent":
		runAgent()
	default:
		fmt.Fprintln(os.Stderr, "-mode server or -mode agent")
		os.Exit(2)
	}
}
