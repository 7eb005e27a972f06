// Boost.JSON's implementation, compiled once here: Debian's Boost ships no library of it.
#include <boost/json/src.hpp>
