// Boost.URL compiled once, for this library.
#include <boost/url/src.hpp>
