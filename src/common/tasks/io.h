// The Asio side of the network threads, for network code only (it pulls in Boost.Asio).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/tasks/io_threads.h"
