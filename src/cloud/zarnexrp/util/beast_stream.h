// A blocking stream of Beast's over a netconn::Conn (a tunnel stream or a socket), for the HTTP
// parsers of this package. Include from .cpp files only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/netconn/netconn.h"

namespace zc::zrp::util {

struct ConnReadStream {
  netconn::Conn* conn;
  Error last;  // the connection's own error behind a failed read

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn->Read(static_cast<char*>(b.data()), b.size());
      if (!r) {
        last = r.error();
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      if (*r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      return *r;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace zc::zrp::util
