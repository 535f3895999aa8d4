/*
 * Serves a handler over real TCP connections on 127.0.0.1. One thread accepts connections and
 * starts a further thread for each; that thread reads requests, runs the handler against a
 * recorder and sends back what was recorded. Connections are served in parallel, so the handler
 * must bear concurrent calls. The destructor stops accepting first, then ends the connections,
 * then joins their threads.
 */
#include "common/httpclient/loopback_server.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "common/http/target.h"

namespace zc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct LoopbackPeer::Impl {
  http::Handler handler;
  // Never run, since the socket calls all block. It is declared before the acceptor and the
  // sockets so that it is destroyed after them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;
  // Shared with the serving threads and kept until the end, so the destructor can shut down
  // connections still open.
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> threads;
  std::atomic<int> accepted{0};
  std::atomic<bool> stopping{false};
  uint16_t port = 0;

  void Serve(std::shared_ptr<tcp::socket> sock) {
    // Outlives each request, because a read may already have taken in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      beast::http::request<beast::http::string_body> req;
      beast::error_code ec;
      beast::http::read(*sock, buf, req, ec);
      if (ec) return;
      http::Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.header.Add(f.name_string(), f.value());
      r.host = std::string(r.header.Get("Host"));
      if (!http::ReadTarget(r)) r.path = r.raw_path;  // left as sent, for the handler to look at
      r.body = req.body();
      r.remote_addr = sock->remote_endpoint(ec).address().to_string() + ":" +
                      std::to_string(sock->remote_endpoint(ec).port());
      http::ResponseRecorder rec;
      handler(rec, r);
      beast::http::response<beast::http::string_body> res;
      res.version(11);
      res.result(rec.Code() == 0 ? 200 : rec.Code());
      // insert, unlike set, keeps repeated fields such as several Set-Cookie lines.
      for (const auto& f : rec.ResultHeader().Fields()) res.insert(f.name, f.value);
      res.body() = rec.Body();
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so the body must be in place by now.
      res.prepare_payload();
      beast::http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

LoopbackPeer::LoopbackPeer(http::Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*sock, ec);
      // Checked before counting, so the destructor's own connection does not show in Accepted().
      if (ec || impl->stopping) return;
      impl->accepted++;
      std::lock_guard lock(impl->mu);
      impl->sockets.push_back(sock);
      impl->threads.emplace_back([impl, sock] { impl->Serve(sock); });
    }
  });
}

LoopbackPeer::~LoopbackPeer() {
  impl_->stopping = true;
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  impl_->acceptor.close(ec);
  // accept() may not wake on close; a connection to ourselves ends it.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()), ec);
  }
  // Once this thread has ended, no socket or thread can be added to the lists walked below.
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) {
      // Wakes a Serve blocked in a read; without it the joins below could wait on an idle
      // keep-alive client.
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
  }
  for (auto& t : impl_->threads) t.join();
}

uint16_t LoopbackPeer::Port() const { return impl_->port; }

std::string LoopbackPeer::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

int LoopbackPeer::Accepted() const { return impl_->accepted; }

}  // namespace zc::testing
