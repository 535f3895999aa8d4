// Debian ships Boost.URL as headers only; this is its one compiled translation unit.
#include <boost/url/src.hpp>
