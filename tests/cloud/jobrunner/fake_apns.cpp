/*
 * Serves HTTP/2 requests on loopback sockets with nghttp2 and answers them through a function
 * given by the caller. The accept thread starts one Serve thread per connection, and that thread
 * feeds received bytes to an nghttp2 session whose callbacks gather each request in a Stream. When
 * the request ends, FrameCb passes it to Answer, which records the call and asks the function, and
 * ReadBody then hands out the reply's body. A Conn and its streams belong to one connection
 * thread, while the recorded calls, the descriptors and the stopping flag are shared under mu_.
 */
#include "fake_apns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zc::jobrunner::testing {

namespace {

struct Stream {
  APNSCall call;
  std::string out;
  // Offset into out of the first byte not yet handed to nghttp2; ReadBody advances it.
  size_t sent = 0;
  std::string status;
};

struct Conn {
  FakeAPNs* owner;
  int fd;
  std::map<int32_t, Stream> streams;
};

ssize_t SendCb(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* c = static_cast<Conn*>(user);
  // MSG_NOSIGNAL turns a write to a connection the client has closed into an error here, where
  // SIGPIPE would end the test process.
  ssize_t n = ::send(c->fd, data, len, MSG_NOSIGNAL);
  return n < 0 ? NGHTTP2_ERR_CALLBACK_FAILURE : n;
}

int BeginHeadersCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    static_cast<Conn*>(user)->streams[frame->hd.stream_id];
  }
  return 0;
}

int HeaderCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto& s = static_cast<Conn*>(user)->streams[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") s.call.path = v;
  s.call.headers[n] = v;
  return 0;
}

int DataCb(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  static_cast<Conn*>(user)->streams[stream_id].call.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto& s = static_cast<Conn*>(user)->streams[stream_id];
  // One call may take only part of the body, so sent carries over to the next. The 48-byte body
  // for "Unregistered" fits a 16384-byte buffer: n is 48, sent becomes 48 and EOF is set at once.
  size_t n = std::min(length, s.out.size() - s.sent);
  std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  if (s.sent == s.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int FrameCb(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  // END_STREAM marks a whole request. It sits on HEADERS when there is no body and on the last
  // DATA frame otherwise, so both types are looked at.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto& s = c->streams[frame->hd.stream_id];
  APNSAnswer a = c->owner->Answer(s.call);
  s.status = std::to_string(a.status);
  if (!a.reason.empty()) s.out = "{\"reason\":\"" + a.reason + "\",\"timestamp\":1700000000}";
  static const char kID[] = "apns-id";
  static const char kValue[] = "11111111-2222-3333-4444-555555555555";
  // Without the NO_COPY flags nghttp2 copies names and values during submit. The body is read
  // later by ReadBody, which is why out lives in the stream.
  nghttp2_nv hdrs[] = {
      {(uint8_t*)":status", (uint8_t*)s.status.data(), 7, s.status.size(), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)kID, (uint8_t*)kValue, sizeof(kID) - 1, sizeof(kValue) - 1, NGHTTP2_NV_FLAG_NONE},
  };
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = ReadBody;
  // A null provider makes the response end with its headers, so an answer without a reason has no
  // body.
  nghttp2_submit_response(session, frame->hd.stream_id, hdrs, 2, s.out.empty() ? nullptr : &prd);
  return 0;
}

}  // namespace

FakeAPNs::FakeAPNs(std::function<APNSAnswer(const APNSCall&)> answer) : answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard l(mu_);
      // A connection accepted after the destructor's pass over conn_fds_ would not be shut down by
      // it, so it is closed here and gets no thread.
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

FakeAPNs::~FakeAPNs() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    // Shutdown wakes the connection threads blocked in recv but keeps the descriptor numbers taken
    // until those threads have ended.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The accept thread is what appends to conns_, so it is joined before that vector is walked
  // without the lock.
  accept_.join();
  for (auto& t : conns_) t.join();
  for (int fd : conn_fds_) ::close(fd);
}

std::vector<APNSCall> FakeAPNs::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

APNSAnswer FakeAPNs::Answer(const APNSCall& call) {
  {
    std::lock_guard l(mu_);
    calls_.push_back(call);
  }
  // Called without mu_, so the function may itself use Calls(). Connections can run it at the same
  // time, so state it shares needs its own protection.
  return answer_(call);
}

void FakeAPNs::Serve(int fd) {
  Conn c{this, fd, {}};
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, SendCb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, BeginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, HeaderCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, DataCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, FrameCb);
  nghttp2_session* session;
  nghttp2_session_server_new(&session, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  // A server's SETTINGS must be the first frame it sends, so it is queued before anything is
  // received.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  nghttp2_session_send(session);
  uint8_t buf[16384];
  while (nghttp2_session_want_read(session) || nghttp2_session_want_write(session)) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) break;
    if (nghttp2_session_send(session) != 0) break;
  }
  nghttp2_session_del(session);
}

}  // namespace zc::jobrunner::testing
