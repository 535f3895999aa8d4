// Debian ships Boost.JSON as headers only; this is its one compiled translation unit.
#include <boost/json/src.hpp>
