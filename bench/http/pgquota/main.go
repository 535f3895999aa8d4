// The same request as http_bench_pg_server's GET /quota, written as a team would write it in Go:
// net/http, a pgx v4 pool of 16 connections (pgx prepares and caches the statement) and the token
// checked with the standard library. For bench/http/compare_pgbench.sh and scripts/bench compare.
//
//	pgquota PORT POSTGRES_URL
//
// It makes and fills table bench_quota as the C++ server does, prints an HS256 token signed with
// "bench-secret" on a line of its own and serves until killed. GET /quota?id=N with
// "Authorization: Bearer <token>" checks the token (header names HS256, signature matches),
// reads the row and answers 204; a bad token is 401, a bad id 400, a missing row 404.
package main

import (
	"context"
	"crypto/hmac"
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"log"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/jackc/pgx/v4"
	"github.com/jackc/pgx/v4/pgxpool"
)

var secret = []byte("bench-secret")

func sign(payload string) string {
	enc := base64.RawURLEncoding
	head := enc.EncodeToString([]byte(`{"alg":"HS256","typ":"JWT"}`)) + "." + enc.EncodeToString([]byte(payload))
	mac := hmac.New(sha256.New, secret)
	mac.Write([]byte(head))
	return head + "." + enc.EncodeToString(mac.Sum(nil))
}

// verify: the payload of a token whose header names HS256 and whose signature matches.
func verify(token string) ([]byte, bool) {
	parts := strings.Split(token, ".")
	if len(parts) != 3 {
		return nil, false
	}
	enc := base64.RawURLEncoding
	head, err := enc.DecodeString(parts[0])
	if err != nil {
		return nil, false
	}
	var h struct {
		Alg string `json:"alg"`
	}
	if json.Unmarshal(head, &h) != nil || h.Alg != "HS256" {
		return nil, false
	}
	payload, err := enc.DecodeString(parts[1])
	if err != nil {
		return nil, false
	}
	sig, err := enc.DecodeString(parts[2])
	if err != nil {
		return nil, false
	}
	mac := hmac.New(sha256.New, secret)
	mac.Write([]byte(token[:len(parts[0])+1+len(parts[1])]))
	if !hmac.Equal(sig, mac.Sum(nil)) {
		return nil, false
	}
	return payload, true
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: pgquota PORT POSTGRES_URL")
		os.Exit(2)
	}
	cfg, err := pgxpool.ParseConfig(os.Args[2])
	if err != nil {
		log.Fatal(err)
	}
	cfg.MaxConns = 16
	ctx := context.Background()
	pool, err := pgxpool.ConnectConfig(ctx, cfg)
	if err != nil {
		log.Fatal(err)
	}
	if _, err := pool.Exec(ctx, `CREATE TABLE IF NOT EXISTS bench_quota (id bigint PRIMARY KEY, used_bytes bigint NOT NULL)`); err != nil {
		log.Fatal(err)
	}
	if _, err := pool.Exec(ctx, `INSERT INTO bench_quota SELECT i, i * 1024 FROM generate_series(1, 1000) i ON CONFLICT DO NOTHING`); err != nil {
		log.Fatal(err)
	}
	fmt.Println(sign(fmt.Sprintf(`{"sub":"bench","exp":%d}`, time.Now().Add(24*time.Hour).Unix())))

	mux := http.NewServeMux()
	mux.HandleFunc("/quota", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		auth := r.Header.Get("Authorization")
		if !strings.HasPrefix(auth, "Bearer ") {
			w.WriteHeader(http.StatusUnauthorized)
			return
		}
		if _, ok := verify(auth[7:]); !ok {
			w.WriteHeader(http.StatusUnauthorized)
			return
		}
		id, err := strconv.ParseInt(r.URL.Query().Get("id"), 10, 64)
		if err != nil {
			w.WriteHeader(http.StatusBadRequest)
			return
		}
		var used int64
		err = pool.QueryRow(r.Context(), `SELECT used_bytes FROM bench_quota WHERE id = $1`, id).Scan(&used)
		switch {
		case errors.Is(err, pgx.ErrNoRows):
			w.WriteHeader(http.StatusNotFound)
		case err != nil:
			w.WriteHeader(http.StatusInternalServerError)
		default:
			w.WriteHeader(http.StatusNoContent)
		}
	})
	log.Fatal(http.ListenAndServe("127.0.0.1:"+os.Args[1], mux))
}
